#include "platform/sim/captures.h"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {

bool write_png_rgb(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGB;
  image.flags = PNG_IMAGE_FLAG_FAST;  // a recording writes 70 of these a second
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgb, width * 3, nullptr)) {
    error = "cannot write " + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

namespace {
void put_u16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, v & 0xFFFF);
  put_u16(p + 2, v >> 16);
}
// The canonical 44-byte header of a PCM file of `data_bytes` bytes, 16-bit stereo.
void wav_header(uint8_t* h, uint32_t rate_hz, uint64_t data_bytes) {
  const uint32_t size = data_bytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : uint32_t(data_bytes);
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 36 + size);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);            // PCM
  put_u16(h + 22, 2);            // stereo
  put_u32(h + 24, rate_hz);
  put_u32(h + 28, rate_hz * 4);  // bytes a second
  put_u16(h + 32, 4);            // bytes a frame
  put_u16(h + 34, 16);           // bits a sample
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, size);
}
}  // namespace

bool WavWriter::open(const std::string& path, uint32_t rate_hz, std::string& error) {
  close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  rate_hz_ = rate_hz;
  data_bytes_ = 0;
  failed_ = false;
  uint8_t h[44];
  wav_header(h, rate_hz_, 0);
  failed_ = std::fwrite(h, 1, sizeof h, file_) != sizeof h;
  return true;
}

void WavWriter::write(const void* bytes, size_t count) {
  if (!file_ || count == 0) return;
  if (std::fwrite(bytes, 1, count, file_) != count) failed_ = true;
  data_bytes_ += count;
}

void WavWriter::write_silence(size_t count) {
  static const uint8_t zeros[4096] = {};
  while (count > 0) {
    const size_t n = count < sizeof zeros ? count : sizeof zeros;
    write(zeros, n);
    count -= n;
  }
}

bool WavWriter::close() {
  if (!file_) return !failed_;
  uint8_t h[44];
  wav_header(h, rate_hz_, data_bytes_);
  if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, file_) != sizeof h) failed_ = true;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace sim
