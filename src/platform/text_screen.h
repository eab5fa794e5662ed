#pragma once
// Text mode 03h as the card shows it: 80 x 25 cells of a character and its attribute, drawn in
// the 8 x 16 glyphs of code page 437 at 640 x 400, with the blinking underline cursor. The DOS
// console writes into it as the BIOS teletype does, behind the C library's text-mode output:
// LF starts the next line (written as CR LF; the screen scrolls up at the bottom), CR goes to
// column 0, BS a column back, BEL sounds and shows nothing, TAB spaces to the next multiple of
// eight; every other byte is a glyph, in the attribute already in its cell.
#include <array>
#include <cstddef>
#include <cstdint>

namespace pc {

inline constexpr int kTextColumns = 80, kTextRows = 25;
inline constexpr int kGlyphWidth = 8, kGlyphHeight = 16;
inline constexpr int kTextWidth = kTextColumns * kGlyphWidth,
                     kTextHeight = kTextRows * kGlyphHeight;  // 640 x 400
inline constexpr uint8_t kTextAttribute = 0x07;  // light grey on black, as the mode set leaves it
// The cursor shows on these glyph rows (the BIOS's underline) and blinks: on for 8 retraces, off for 8.
inline constexpr int kCursorFirstRow = 13, kCursorLastRow = 14;
inline constexpr uint64_t kCursorBlinkRetraces = 8;

// The 256 glyphs, one byte a row, leftmost pixel in the top bit (made at build time from a
// console font).
extern const uint8_t kTextFont[256][16];
// The text mode's sixteen colours as six-bit DAC values, r g b.
extern const std::array<uint8_t, 48> kTextPalette;

struct TextScreen {
  std::array<uint16_t, kTextColumns * kTextRows> cells{};  // character | attribute << 8
  int cursor_row = 0, cursor_column = 0;
  uint64_t changes = 0;  // counts every write and clear: unchanged, the screen looks as before

  TextScreen() { clear(); }
  void clear();  // blank cells of attribute 07h, the cursor home
  void write(const void* bytes, size_t count);

  uint8_t character(int row, int column) const { return uint8_t(cells[size_t(row * kTextColumns + column)]); }
  uint8_t attribute(int row, int column) const {
    return uint8_t(cells[size_t(row * kTextColumns + column)] >> 8);
  }

  // The screen as colour numbers 0..15 (entries of kTextPalette), 640 x 400; the cursor drawn in
  // its cell's foreground when `cursor_on`.
  void render(uint8_t* out /* 640 * 400 */, bool cursor_on) const;
  // The same picture in colour, as a PNG or a canvas takes it: `channels` bytes a pixel, r g b
  // (3) or r g b and an opaque alpha (4).
  void render_colour(uint8_t* out /* 640 * 400 * channels */, bool cursor_on, int channels) const;
};

// Whether the cursor is lit in the picture of retrace `n`.
constexpr bool cursor_lit(uint64_t n) { return (n / kCursorBlinkRetraces) % 2 == 0; }

}  // namespace pc
