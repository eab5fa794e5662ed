/*
 * Keeps the text grid and turns it into pixels. write() moves the cursor and stores characters,
 * while render() reads the same cells and cursor to draw colour numbers, which render_colour()
 * then maps through kTextPalette. Both mutators bump the change counter, so a caller can compare
 * it and skip redrawing.
 */
#include "platform/text_screen.h"

#include <cstring>
#include <vector>

#include "platform/vga_model.h"

namespace pc {

// Black, blue, green, cyan, red, magenta, brown, light grey, then the bright eight.
const std::array<uint8_t, 48> kTextPalette = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x2A, 0x00, 0x00, 0x2A, 0x2A, 0x2A, 0x00, 0x00, 0x2A,
    0x00, 0x2A, 0x2A, 0x15, 0x00, 0x2A, 0x2A, 0x2A, 0x15, 0x15, 0x15, 0x15, 0x15, 0x3F, 0x15, 0x3F,
    0x15, 0x15, 0x3F, 0x3F, 0x3F, 0x15, 0x15, 0x3F, 0x15, 0x3F, 0x3F, 0x3F, 0x15, 0x3F, 0x3F, 0x3F,
};

void TextScreen::clear() {
  cells.fill(uint16_t(' ' | kTextAttribute << 8));
  cursor_row = cursor_column = 0;
  ++changes;
}

void TextScreen::write(const void* bytes, size_t count) {
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  auto line_feed = [this] {
    if (++cursor_row < kTextRows) return;
    cursor_row = kTextRows - 1;
    // The source and destination rows overlap, so this must be memmove; the bottom row is then
    // blanked with the default attribute.
    std::memmove(cells.data(), cells.data() + kTextColumns,
                 sizeof(uint16_t) * kTextColumns * (kTextRows - 1));
    for (int c = 0; c < kTextColumns; ++c)
      cells[size_t((kTextRows - 1) * kTextColumns + c)] = uint16_t(' ' | kTextAttribute << 8);
  };
  auto put = [&](uint8_t ch) {
    uint16_t& cell = cells[size_t(cursor_row * kTextColumns + cursor_column)];
    cell = uint16_t((cell & 0xFF00) | ch);
    // Wrapping at once keeps the cursor inside the grid for the next put. Eighty characters from
    // column 0 followed by LF therefore leave an empty row.
    if (++cursor_column == kTextColumns) {  // the line wraps
      cursor_column = 0;
      line_feed();
    }
  };
  for (size_t i = 0; i < count; ++i) {
    switch (b[i]) {
      case '\r': cursor_column = 0; break;
      case '\n':
        cursor_column = 0;
        line_feed();
        break;
      case '\b':
        if (cursor_column > 0) --cursor_column;
        break;
      case 0x07: break;
      case '\t':
        // Writes at least one space: column 8 advances to 16, and column 79 wraps to 0 and stops.
        do put(' ');
        while (cursor_column % 8 != 0);
        break;
      default: put(b[i]); break;
    }
  }
  ++changes;
}

void TextScreen::render(uint8_t* out, bool cursor_on) const {
  for (int row = 0; row < kTextRows; ++row)
    for (int column = 0; column < kTextColumns; ++column) {
      const uint8_t ch = character(row, column), attr = attribute(row, column);
      const uint8_t fg = attr & 0x0F, bg = (attr >> 4) & 0x07;  // bit 7 blinks the character
      const bool cursor_here = cursor_on && row == cursor_row && column == cursor_column;
      for (int y = 0; y < kGlyphHeight; ++y) {
        uint8_t bits = kTextFont[ch][y];
        if (cursor_here && y >= kCursorFirstRow && y <= kCursorLastRow) bits = 0xFF;
        // Row 1, column 2, glyph row 3 starts at (16 + 3) * 640 + 16 = 12176.
        uint8_t* p = out + size_t(row * kGlyphHeight + y) * kTextWidth + size_t(column * kGlyphWidth);
        for (int x = 0; x < kGlyphWidth; ++x) p[x] = (bits & (0x80 >> x)) ? fg : bg;
      }
    }
}

void TextScreen::render_colour(uint8_t* out, bool cursor_on, int channels) const {
  std::vector<uint8_t> indexes(size_t(kTextWidth) * kTextHeight);
  render(indexes.data(), cursor_on);
  uint8_t colours[16][4];
  for (int i = 0; i < 16; ++i) {
    // Widens six bits to eight: 0x2A becomes 0xA8 | 0x02 = 0xAA.
    for (int c = 0; c < 3; ++c) colours[i][c] = dac_to_8bit(kTextPalette[size_t(i * 3 + c)]);
    colours[i][3] = 0xFF;
  }
  // Copies the first `channels` bytes of a four-byte entry, so 3 drops the alpha and more than 4
  // would read past it.
  for (size_t p = 0; p < indexes.size(); ++p)
    std::memcpy(out + p * size_t(channels), colours[indexes[p]], size_t(channels));
}

}  // namespace pc
