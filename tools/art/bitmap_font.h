#pragma once
// Bitmap fonts kept as text: "glyph X" and then one row of '#'/'X' (ink) and '.' a line.
#include <cstdint>
#include <string>
#include <vector>

namespace art {

struct BitmapFont {
  int width = 0, height = 0;
  std::string chars;                      // glyph code n draws chars[n] (' ' for space, '#' for hash)
  std::vector<std::vector<uint8_t>> ink;  // per glyph: width * height, 1 = ink

  int code_of(char c) const;  // -1 when the font has no such glyph
  bool pixel(int code, int x, int y) const {
    return ink[size_t(code)][size_t(y) * size_t(width) + size_t(x)] != 0;
  }
};

// Reads a font file of glyphs width x height; throws std::runtime_error naming the file and
// line for a malformed file.
BitmapFont read_bitmap_font(const std::string& path, int width, int height);
std::string format_glyph(char c, const std::vector<uint8_t>& ink, int width, int height);

}  // namespace art
