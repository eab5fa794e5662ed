// The eight title lines built into the program must spell their titles in the big font that
// the disk carries, and sit centred in the 320-pixel bar.
#include <gtest/gtest.h>

#include <string>

#include "bitmap_font.h"
#include "resources/tables.h"

namespace {

struct Decoded {
  std::string text;   // the glyphs' characters, gaps left out
  int ink_left = -1;  // first and one past the last pixel column of a letter cell
  int ink_right = -1;
  int width = 0;  // pixels the line advances
  bool bad_code = false;
};

Decoded decode(const resources::TitleLine& line, const art::BitmapFont& font) {
  Decoded d;
  for (uint8_t code : line) {
    if (code == resources::kTitleGapCode) {
      d.width += 8;
      continue;
    }
    if (code >= font.chars.size()) {
      d.bad_code = true;
      continue;
    }
    const char c = font.chars[code];
    d.text += c;
    if (c != ' ') {
      if (d.ink_left < 0) d.ink_left = d.width;
      d.ink_right = d.width + 16;
    }
    d.width += 16;
  }
  return d;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

TEST(TitleLines, SpellTheirTitlesCentredInTheBigFont) {
  const art::BitmapFont font =
      art::read_bitmap_font(std::string(QUILL_SOURCE_DIR) + "/assets/art/big_font.txt", 16, 24);
  ASSERT_EQ(font.chars.size(), 27u);
  const struct {
    const resources::TitleLine* line;
    const char* title;
  } cases[] = {
      {resources::song_titles[0], "YOUR EYES"},    {resources::song_titles[1], "EASTERN"},
      {resources::song_titles[2], "ON THE NIGHT"}, {resources::song_titles[3], "WEEPING"},
      {resources::song_titles[4], "SHADOWS"},      {resources::song_titles[5], "IMAGES"},
      {resources::song_titles[6], "QUILLMAR"},     {&resources::credits_title, "CREDITS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Decoded d = decode(*c.line, font);
    EXPECT_FALSE(d.bad_code) << "a code outside the big font";
    EXPECT_EQ(trim(d.text), c.title);
    EXPECT_LE(d.width, 320);
    // the letters' cells are centred on the bar, to the pixel
    EXPECT_EQ(d.ink_left + d.ink_right, 320) << "cells from " << d.ink_left << " to " << d.ink_right;
  }
}

}  // namespace
