#pragma once
// The simulated host's capture files: PNG pictures and a WAV stream whose sizes are fixed up
// when it is closed.
#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

// Writes an 8-bit RGB picture; false with the reason in `error`.
bool write_png_rgb(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error);

class WavWriter {
 public:
  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter() { close(); }

  // 16-bit stereo at `rate_hz`; false with the reason in `error`.
  bool open(const std::string& path, uint32_t rate_hz, std::string& error);
  void set_rate(uint32_t rate_hz) { rate_hz_ = rate_hz; }
  void write(const void* bytes, size_t count);
  void write_silence(size_t count);
  bool close();  // fixes up the header; false when a write failed
  bool is_open() const { return file_ != nullptr; }
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  std::FILE* file_ = nullptr;
  uint32_t rate_hz_ = 44100;
  uint64_t data_bytes_ = 0;
  bool failed_ = false;
};

}  // namespace sim
