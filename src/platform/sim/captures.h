#pragma once
// The simulated host's capture files: PNG pictures and a WAV stream whose header says how much
// sound the file holds at every moment, so that a run killed at any point leaves a file that
// plays up to there.
#include <sys/types.h>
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
  void set_rate(uint32_t rate_hz);
  void write(const void* bytes, size_t count);
  void write_silence(size_t count);
  bool close();  // writes what is left; false when a write failed
  bool is_open() const { return fd_ >= 0; }
  uint64_t data_bytes() const { return data_bytes_ + pending_.size(); }

 private:
  // The sound goes out in blocks of this size (a third of a second); after each, the header is
  // rewritten with the bytes now in the file.
  static constexpr size_t kBlockBytes = 65536;
  void flush();
  bool write_all(const uint8_t* bytes, size_t count, off_t at);

  int fd_ = -1;
  uint32_t rate_hz_ = 44100;
  uint64_t data_bytes_ = 0;  // written to the file
  std::string pending_;      // not yet
  bool failed_ = false;
};

}  // namespace sim
