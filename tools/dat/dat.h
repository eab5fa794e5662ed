#pragma once
// quillmar-dat: builds the resource file from a source folder, takes it apart again and checks
// it. The source folder is described in docs/disk-sources.md.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "display/palette.h"

namespace dat {

using display::Palette;

// Each problem is one line: "file: what (where)".
using Problems = std::vector<std::string>;

// An indexed picture, one byte a pixel, row after row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  Palette palette{};        // PLTE, padded with black to 256 entries
  int palette_entries = 0;  // entries the PLTE held
};

// Reads an indexed PNG (bit depth 1, 2, 4 or 8) by pixel index; false with a problem otherwise.
bool read_png(const std::string& path, Image& image, Problems& problems);
// Writes an 8-bit indexed PNG with a 256-entry palette; false with `error` set.
bool write_png(const std::string& path, const Image& image, std::string& error);

// ByteRun1, the standard way (runs of at most 128, never the -128 control byte), each call one
// row; the shortest encoding there is.
void pack_row(const uint8_t* row, int length, std::vector<uint8_t>& out);

// An IFF FORM PBM file of the picture with `palette` as its CMAP; the picture's rows are packed
// one by one. `page_height` is the height of the screen it is shown on.
std::vector<uint8_t> make_pbm(const Image& image, const Palette& palette, int page_height);

struct FontShape {
  const char* name;  // "big font"
  int width;
  int height;
  int glyphs;
  int bytes() const { return glyphs * height * (width / 8); }
};
inline constexpr FontShape kBigFont{"big font", 16, 24, 27};
inline constexpr FontShape kSmallFont{"small font", 8, 8, 34};

struct Font {
  std::vector<uint8_t> chars;  // glyph code -> the character it stands for
  std::vector<uint8_t> bits;   // as on the disk: rows top to bottom, most significant bit leftmost
  int code_of(char c) const;   // -1 when not in the map
};

// Parses a font text bitmap; false with problems naming `path` and lines.
bool parse_font(const std::string& text, const std::string& path, const FontShape& shape, Font& font,
                Problems& problems);
// The text bitmap of `bits` with the glyph names of `font`'s map.
std::string font_text(const FontShape& shape, const Font& font, const uint8_t* bits);

// Maps a text through the font: `lines` x `columns` codes, padded with the space glyph.
bool encode_text(const std::string& text, const std::string& path, const Font& font, const char* font_name,
                 int lines, int columns, std::vector<uint8_t>& codes, Problems& problems);
// The text of `codes`, trailing spaces and blank lines dropped; codes outside the map become '?'
// and are told in `problems`.
std::string decode_text(const uint8_t* codes, int lines, int columns, const Font& font,
                        const std::string& path, Problems& problems);

// Everything the source folder holds, ready for the disk.
struct Sources {
  Image zoom1, footer, menu, titlebar, zoom2, divider;
  std::array<Image, 6> buttons, buttons_hi;
  Font big_font, small_font;
  std::array<std::vector<uint8_t>, 6> info_texts;
  std::vector<uint8_t> credits_text;
};

// Reads and checks the whole folder; false when anything is wrong (all problems told).
bool read_sources(const std::string& dir, Sources& sources, Problems& problems);
// Reads only the two fonts (for unpacking texts).
bool read_fonts(const std::string& dir, Font& big_font, Font& small_font, Problems& problems);

struct BlockUse {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t used = 0;
};

// The resource file's bytes; false with problems (a picture too big for its block, ...).
bool build_file(const Sources& sources, const std::string& dir, std::vector<uint8_t>& file,
                std::array<BlockUse, 17>& use, Problems& problems);

}  // namespace dat
