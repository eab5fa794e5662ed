#pragma once
// Indexed pictures and palettes as the art generators make them, and their PNG files.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace art {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};
using Palette = std::array<Rgb, 256>;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // one palette index a pixel, row after row

  Image() = default;
  Image(int w, int h, uint8_t fill = 0) : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
  uint8_t& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  void set(int x, int y, uint8_t c) {
    if (inside(x, y)) at(x, y) = c;
  }
};

// An 8-bit palette-type PNG with all 256 palette entries and no time or text chunks, so the
// same picture always gives the same bytes. Throws std::runtime_error naming the file.
void write_indexed_png(const std::string& path, const Image& image, const Palette& palette);

// Reads an indexed PNG of bit depth 1, 2, 4 or 8 by pixel index; the palette is padded with
// black to 256 entries. Throws std::runtime_error naming the file for anything else.
Image read_indexed_png(const std::string& path, Palette* palette = nullptr);

// A true-colour PNG (for previews and contact sheets): rgb holds 3 bytes a pixel.
void write_rgb_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
std::vector<uint8_t> read_rgb_png(const std::string& path, int* width, int* height);

// Bytes that ByteRun1 needs for the pixels, packed as one stream with runs up to 129 and
// literals up to 128: an estimate of the packed picture's size.
size_t byterun1_size(const std::vector<uint8_t>& pixels);
// The same with every row of `width` packed on its own, as IFF picture writers do.
size_t byterun1_rows_size(const std::vector<uint8_t>& pixels, int width);

}  // namespace art

namespace art {
// Area-averaging resample of a true-colour picture to width x height.
std::vector<uint8_t> resample_rgb(const std::vector<uint8_t>& rgb, int w, int h, int width, int height);
// The picture's colours through the palette, 3 bytes a pixel.
std::vector<uint8_t> to_rgb(const Image& image, const Palette& palette);
}  // namespace art
