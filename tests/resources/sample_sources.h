#pragma once
// A small source folder made from patterns, with the bytes the disk must end up holding.
#include <array>
#include <string>
#include <vector>

#include "dat.h"

namespace sample {

struct Sample {
  dat::Image zoom1, footer, menu, titlebar, zoom2, divider;
  std::array<dat::Image, 6> buttons, buttons_hi;
  std::string big_chars, small_chars;  // glyph code -> character
  std::vector<uint8_t> big_font, small_font;
  std::array<std::string, 6> info_files;
  std::string credits_file;
  std::array<std::vector<uint8_t>, 6> info_codes;  // what the texts map to
  std::vector<uint8_t> credits_codes;
};

Sample make();
// Writes every file of the folder (creating it); aborts the test program on failure.
void write(const Sample& s, const std::string& dir);
// A font text bitmap of `bits` with the glyph names of `chars`.
std::string font_file(const std::string& chars, const std::vector<uint8_t>& bits, int width, int height);
void write_text(const std::string& path, const std::string& text);

}  // namespace sample
