// Text mode's screen as the console writes it and as the card draws it.
#include "platform/text_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads a row's characters as raw bytes and drops the blanks at its end, so a row of spaces and an
// untouched row both come back empty.
std::string row_text(const pc::TextScreen& s, int row) {
  std::string out;
  for (int c = 0; c < pc::kTextColumns; ++c) out += char(s.character(row, c));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

pc::TextScreen written(const std::string& bytes) {
  pc::TextScreen s;
  s.write(bytes.data(), bytes.size());
  return s;
}

// Each case starts on a fresh screen. A line feed also returns to column 0: after "Select" the
// next text starts at the left edge, and its seven characters leave the cursor at column 7. In
// "ab\b\b\bZ" the third backspace has nowhere to go, so Z replaces the a, the b stays and the
// cursor ends at column 1.
TEST(TextScreen, ConsoleBytesLandAsTheTeletypePutsThem) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> rows;  // the first rows, trailing blanks dropped
    // Where the next byte would go, once all the bytes are written.
    int cursor_row, cursor_column;
  };
  const std::string eighty(80, 'x');
  const Case cases[] = {
      {"a line feed starts the next line",
       "\n\n    Select\n   1: G",
       {"", "", "    Select", "   1: G"},
       3,
       7},
      {"carriage return overwrites", "abcd\rXY", {"XYcd"}, 0, 2},
      {"backspace moves back, erases nothing, stops at column 0", "ab\b\b\bZ", {"Zb"}, 0, 1},
      {"tab spaces to the next eighth column", "a\tb", {"a       b"}, 0, 9},
      {"bell shows nothing", "a\ab", {"ab"}, 0, 2},
      {"the eighty-first character wraps", eighty + "y", {eighty, "y"}, 1, 1},
      {"code page 437 bytes are glyphs", "\xC9\xCD\xBB", {"\xC9\xCD\xBB"}, 0, 3},
  };
  for (const Case& c : cases) {
    const pc::TextScreen s = written(c.bytes);
    // Compares the rows the case lists; rows below them are not looked at.
    for (size_t r = 0; r < c.rows.size(); ++r)
      EXPECT_EQ(row_text(s, int(r)), c.rows[r]) << c.what << ", row " << r;
    EXPECT_EQ(s.cursor_row, c.cursor_row) << c.what;
    EXPECT_EQ(s.cursor_column, c.cursor_column) << c.what;
    EXPECT_EQ(s.attribute(0, 0), pc::kTextAttribute) << c.what;
  }
}

TEST(TextScreen, TheBottomLineScrollsTheScreenUp) {
  std::string bytes;
  for (int i = 0; i < 26; ++i) bytes += "line " + std::to_string(i) + "\n";
  const pc::TextScreen s = written(bytes);
  EXPECT_EQ(row_text(s, 0), "line 2");
  EXPECT_EQ(row_text(s, 23), "line 25");
  EXPECT_EQ(row_text(s, 24), "");
  EXPECT_EQ(s.attribute(24, 0), pc::kTextAttribute) << "the new line is blank light grey on black";
  EXPECT_EQ(s.cursor_row, 24);
  EXPECT_EQ(s.cursor_column, 0);
}

TEST(TextScreen, DrawsEachCellInTheFontWithTheCursorUnderneath) {
  pc::TextScreen s = written("A\nB");
  // The low byte is the character and the high byte its colours, background in the upper four
  // bits: 0x1E is 14 on 1. Storing the cell directly leaves the cursor at row 1, column 1, after
  // the B.
  s.cells[size_t(2 * pc::kTextColumns + 5)] = uint16_t('C' | 0x1E << 8);  // yellow on blue
  std::vector<uint8_t> lit(size_t(pc::kTextWidth) * pc::kTextHeight), dark(lit.size());
  s.render(lit.data(), true);
  s.render(dark.data(), false);
  // Works out each pixel of one cell from the font and the colours, and compares it with the
  // palette index that render stored.
  auto cell_matches = [&](const std::vector<uint8_t>& px, int row, int col, uint8_t ch, uint8_t fg,
                          uint8_t bg, bool cursor) {
    for (int y = 0; y < pc::kGlyphHeight; ++y)
      for (int x = 0; x < pc::kGlyphWidth; ++x) {
        // Bit 7 of a font byte is the leftmost pixel. The cursor's rows take the foreground colour
        // across the cell's whole width.
        const bool on = (pc::kTextFont[ch][y] & (0x80 >> x)) ||
                        (cursor && y >= pc::kCursorFirstRow && y <= pc::kCursorLastRow);
        const uint8_t got =
            px[size_t(row * pc::kGlyphHeight + y) * pc::kTextWidth + size_t(col * pc::kGlyphWidth + x)];
        if (got != (on ? fg : bg)) return false;
      }
    return true;
  };
  EXPECT_TRUE(cell_matches(lit, 0, 0, 'A', 7, 0, false));
  EXPECT_TRUE(cell_matches(lit, 1, 0, 'B', 7, 0, false));
  EXPECT_TRUE(cell_matches(lit, 2, 5, 'C', 14, 1, false));
  // The cell is a space, so any foreground pixel in it comes from the cursor.
  EXPECT_TRUE(cell_matches(lit, 1, 1, ' ', 7, 0, true)) << "the cursor after the B";
  EXPECT_TRUE(cell_matches(dark, 1, 1, ' ', 7, 0, false)) << "the cursor in its dark phase";
  // The argument is a retrace number; these three samples fit a blink of eight retraces lit and
  // eight dark.
  EXPECT_TRUE(pc::cursor_lit(0) && !pc::cursor_lit(8) && pc::cursor_lit(16));
  // the font is the PC's: a letter has ink, a space none, the full block is solid
  int ink_a = 0;
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(pc::kTextFont[' '][y], 0);
    EXPECT_EQ(pc::kTextFont[0xDB][y], 0xFF);
    ink_a += __builtin_popcount(pc::kTextFont['A'][y]);
  }
  EXPECT_GT(ink_a, 10);
  // the palette's light grey and bright white
  EXPECT_EQ(pc::kTextPalette[7 * 3], 0x2A);
  // Each colour has three components in six-bit DAC units, so 0x3F is full strength; this is the
  // third component of entry 15.
  EXPECT_EQ(pc::kTextPalette[15 * 3 + 2], 0x3F);
}

}  // namespace
