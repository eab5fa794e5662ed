#include "resources/tables.h"

#include <cstddef>

namespace resources {
namespace {

// The big font's character map: A..Z are glyphs 0..25, the space is glyph 26.
constexpr uint8_t kSpaceCode = 26;

constexpr uint8_t glyph_code(char c) { return c == ' ' ? kSpaceCode : uint8_t(c - 'A'); }

constexpr int length(const char* s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

// A title centred in the 320-pixel bar: blank cells, one 8-pixel gap when the title has an odd
// number of letters, the letters, and blank cells to the end of the line.
constexpr TitleLine centred(const char* text) {
  TitleLine line{};
  const int n = length(text);
  const int left_px = 160 - 8 * n;
  std::size_t i = 0;
  for (int k = 0; k < left_px / 16; ++k) line[i++] = kSpaceCode;
  if (left_px % 16) line[i++] = kTitleGapCode;
  for (int k = 0; k < n; ++k) line[i++] = glyph_code(text[k]);
  while (i < 20) line[i++] = kSpaceCode;
  return line;
}

}  // namespace

const std::array<TitleLine, 8> title_lines = {
    centred("YOUR EYES"), centred("EASTERN"), centred("ON THE NIGHT"), centred("WEEPING"),
    centred("SHADOWS"),   centred("IMAGES"),  centred("QUILLMAR"),     centred("CREDITS"),
};

}  // namespace resources
