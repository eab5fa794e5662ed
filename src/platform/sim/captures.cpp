/*
 * Writes RGB pictures as PNG files and streams 16-bit stereo sound into a WAV file. Sound gathers
 * in a pending buffer, and flush() puts each block at its own offset, then rewrites the header at
 * offset 0 to count it. The first failed write is remembered, stops further writing and is
 * reported by close(), so callers need not check each write.
 */
#include "platform/sim/captures.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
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
// Low byte first, as WAV wants it, whatever the byte order of the machine.
void put_u16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, v & 0xFFFF);
  put_u16(p + 2, v >> 16);
}
constexpr size_t kWavHeaderBytes = 44;
// The canonical 44-byte header of a PCM file of `data_bytes` bytes, 16-bit stereo.
void wav_header(uint8_t* h, uint32_t rate_hz, uint64_t data_bytes) {
  // The size fields have 32 bits, so the count stops at 0xFFFFFFDB, where 36 + size is just
  // 0xFFFFFFFF. A longer stream is still written, but the header no longer counts all of it.
  const uint32_t size = data_bytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : uint32_t(data_bytes);
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 36 + size);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 2);  // stereo
  put_u32(h + 24, rate_hz);
  put_u32(h + 28, rate_hz * 4);  // bytes a second
  put_u16(h + 32, 4);            // bytes a frame
  put_u16(h + 34, 16);           // bits a sample
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, size);
}
}  // namespace

bool WavWriter::open(const std::string& path, uint32_t rate_hz, std::string& error) {
  // A file still open is finished first, and its result is dropped.
  close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  rate_hz_ = rate_hz;
  data_bytes_ = 0;
  pending_.clear();
  failed_ = false;
  uint8_t h[kWavHeaderBytes];
  wav_header(h, rate_hz_, 0);
  // A header that can't be written doesn't make open() fail; it shows in the result of close().
  failed_ = !write_all(h, sizeof h, 0);
  return true;
}

// The header has one rate for the whole file, so this also changes the speed of sound already
// written.
void WavWriter::set_rate(uint32_t rate_hz) {
  rate_hz_ = rate_hz;
  if (fd_ >= 0 && !failed_) {
    uint8_t h[kWavHeaderBytes];
    wav_header(h, rate_hz_, data_bytes_);
    failed_ = !write_all(h, sizeof h, 0);
  }
}

bool WavWriter::write_all(const uint8_t* bytes, size_t count, off_t at) {
  while (count > 0) {
    // pwrite() takes the offset with each call, so rewriting the header never moves the place
    // where sound goes on. Short writes continue from where they stopped.
    const ssize_t n = ::pwrite(fd_, bytes, count, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= size_t(n);
    at += n;
  }
  return true;
}

// The sound first, then the header that counts it: a reader never finds a header that promises
// more than the file holds.
void WavWriter::flush() {
  if (fd_ < 0 || pending_.empty()) return;
  if (!failed_) {
    const auto* p = reinterpret_cast<const uint8_t*>(pending_.data());
    if (write_all(p, pending_.size(), off_t(kWavHeaderBytes + data_bytes_))) {
      data_bytes_ += pending_.size();
      uint8_t h[kWavHeaderBytes];
      wav_header(h, rate_hz_, data_bytes_);
      failed_ = !write_all(h, sizeof h, 0);
    } else {
      failed_ = true;
    }
  }
  // Cleared after a failure too, or the buffer would grow for the rest of the run.
  pending_.clear();
}

void WavWriter::write(const void* bytes, size_t count) {
  if (fd_ < 0 || count == 0) return;
  pending_.append(static_cast<const char*>(bytes), count);
  if (pending_.size() >= kBlockBytes) flush();
}

void WavWriter::write_silence(size_t count) {
  if (fd_ < 0) return;
  while (count > 0) {
    // Block by block, so that a long silence never sits in memory whole: from an empty buffer,
    // 150000 bytes go out as two blocks of 65536 and leave 18928 pending.
    const size_t n = std::min(count, kBlockBytes);
    pending_.append(n, '\0');
    count -= n;
    if (pending_.size() >= kBlockBytes) flush();
  }
}

bool WavWriter::close() {
  // A second close, such as the destructor's, only repeats the result.
  if (fd_ < 0) return !failed_;
  flush();
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  return !failed_;
}

}  // namespace sim
