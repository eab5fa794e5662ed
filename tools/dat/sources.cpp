/*
 * Turns glyph drawings, plain texts and PNG images into the bitmaps, glyph codes and pictures of a
 * Sources, and turns fonts and code grids back into text. read_sources drives the reading: images
 * first, then both fonts, then the texts, because a character's code is its glyph's index in the
 * parsed font. Faults are appended to one shared Problems list and work goes on, so a single run
 * reports as many as it can. parse_font, encode_text and read_sources succeed when that list has
 * not grown since they were called, so it may already hold entries.
 */
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dat.h"
#include "resources/resources.h"
#include "resources/tables.h"

namespace dat {

namespace {

// The file's lines without their line ends (LF or CR LF).
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  // A line end at the very end of the text adds no empty last line, so six lines ending in a
  // newline stay six when encode_text counts them.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool read_text(const std::string& path, std::string& text, Problems& problems) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problems.push_back(path + ": cannot open: " + std::strerror(errno));
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  // An empty file gives an empty text and still counts as read.
  text = all.str();
  return true;
}

// Writes the names parse_font accepts, so a font printed by font_text can be parsed again.
std::string glyph_name(uint8_t c) {
  if (c == ' ') return "space";
  if (c == '#') return "hash";
  return std::string(1, static_cast<char>(c));
}

// How a character is shown in a message.
std::string shown(const std::string& character) {
  // A lone unprintable byte would be invisible or garble the message, so a tab is shown as 0x09.
  // Longer UTF-8 sequences are quoted as they are.
  if (character.size() == 1 && !std::isprint(static_cast<unsigned char>(character[0]))) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(character[0]));
    return hex;
  }
  return "'" + character + "'";
}

// One character of a line: a UTF-8 sequence counts as one.
size_t character_length(const std::string& line, size_t at) {
  const auto lead = static_cast<unsigned char>(line[at]);
  // The lead byte announces the length, but only continuation bytes that are really there are
  // counted. The bytes C3 A9 give 2, while C3 at the end of a line or a stray A9 gives 1, so the
  // result is at least 1 and a caller's loop always moves on.
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t k = 1;
  while (k < n && at + k < line.size() && (static_cast<unsigned char>(line[at + k]) & 0xC0) == 0x80) ++k;
  return k;
}

bool is_row(const std::string& line) {
  // The empty line needs its own test, since the search finds nothing wrong in it either. The
  // width is left to parse_font, which can then name a row of the wrong length.
  return !line.empty() && line.find_first_not_of("#X.") == std::string::npos;
}

void check_size(const Image& image, const std::string& path, int width, int height, Problems& problems) {
  if (image.width != width || image.height != height) {
    problems.push_back(path + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                       ", must be " + std::to_string(width) + " x " + std::to_string(height));
  }
}

}  // namespace

// The position in chars is the code. If a character stands there twice the first position wins,
// and -1 means the font lacks it.
int Font::code_of(char c) const {
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == static_cast<uint8_t>(c)) return static_cast<int>(i);
  }
  return -1;
}

// Walks the lines once with a small state: the last declared glyph is open until it has
// shape.height rows. The font is emptied first and is filled even when problems are found, so its
// contents count only when the result is true.
bool parse_font(const std::string& text, const std::string& path, const FontShape& shape, Font& font,
                Problems& problems) {
  const size_t before = problems.size();
  const int row_bytes = shape.width / 8;
  font = Font{};
  std::vector<int> declared_at;  // line of each glyph
  int rows = 0;                  // rows of the open glyph
  auto close_glyph = [&] {
    if (!declared_at.empty() && rows != shape.height) {
      problems.push_back(path + ": line " + std::to_string(declared_at.back()) + ": glyph " +
                         glyph_name(font.chars.back()) + " has " + std::to_string(rows) + " rows, the " +
                         shape.name + " needs " + std::to_string(shape.height));
    }
  };
  const std::vector<std::string> lines = split_lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const std::string where = path + ": line " + std::to_string(n + 1) + ": ";
    // Once the glyph has all its rows it no longer takes any, and a further line of '#' is read as
    // a comment.
    const bool in_glyph = !declared_at.empty() && rows < shape.height;
    // Tested before comments, because a row may begin with '#'. Within an open glyph a line such
    // as "##" is therefore a row of the wrong width and not a comment.
    if (in_glyph && is_row(line)) {
      if (static_cast<int>(line.size()) != shape.width) {
        problems.push_back(where + "a row of " + std::to_string(line.size()) + " pixels, the " + shape.name +
                           " needs " + std::to_string(shape.width));
      } else {
        for (int b = 0; b < row_bytes; ++b) {
          uint8_t bits = 0;
          for (int x = 0; x < 8; ++x) {
            // The leftmost pixel is the highest bit: "#..#...." becomes 0x80 | 0x10 = 0x90.
            if (line[size_t(b * 8 + x)] != '.') bits |= static_cast<uint8_t>(0x80 >> x);
          }
          font.bits.push_back(bits);
        }
      }
      // A row of the wrong width counts too, though it stored no bits, so it is not reported a
      // second time as a missing row.
      ++rows;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("glyph ", 0) == 0) {
      close_glyph();
      const std::string name = line.substr(6);
      char c = 0;
      if (name == "space") {
        c = ' ';
      } else if (name == "hash") {
        c = '#';
      } else if (name.size() == 1 && static_cast<unsigned char>(name[0]) >= 0x21 &&
                 static_cast<unsigned char>(name[0]) < 0x7F) {
        c = name[0];
      } else {
        problems.push_back(where + "glyph name \"" + name +
                           "\" must be one printable ASCII character, space or hash");
      }
      // Looked up before the new character is added, so only an earlier glyph can match. Its index
      // also finds its line in declared_at, which grows in step with chars.
      const int earlier = font.code_of(c);
      if (c && earlier >= 0) {
        problems.push_back(where + "glyph " + glyph_name(static_cast<uint8_t>(c)) + " again (first at line " +
                           std::to_string(declared_at[size_t(earlier)]) + ")");
      }
      // A repeated or badly named glyph still takes its place (a bad name as 0), which keeps the
      // codes of the glyphs after it and the total count right.
      font.chars.push_back(static_cast<uint8_t>(c));
      declared_at.push_back(static_cast<int>(n + 1));
      // Keep the bitmap in step with the glyph codes even when rows were missing.
      font.bits.resize(size_t(font.chars.size() - 1) * size_t(shape.height) * size_t(row_bytes), 0);
      rows = 0;
      continue;
    }
    if (in_glyph) {
      problems.push_back(where + "\"" + line +
                         "\" is not a row (use '#' or 'X' for ink, '.' for background)");
      // Counts as a row, so one mistyped line does not also make the glyph look a row short.
      ++rows;
      continue;
    }
    problems.push_back(where + "\"" + line + "\": expected \"glyph X\", a comment or a blank line");
  }
  // No further "glyph" line follows the last glyph, so its row count is checked here.
  close_glyph();
  if (static_cast<int>(font.chars.size()) != shape.glyphs) {
    problems.push_back(path + ": " + std::to_string(font.chars.size()) + " glyphs, the " + shape.name +
                       " needs exactly " + std::to_string(shape.glyphs));
  }
  // encode_text fills the unused cells of its grid with the space's code.
  if (font.code_of(' ') < 0) problems.push_back(path + ": no glyph space");
  // Gives the bitmap the shape's full size even when glyphs are missing or too many.
  font.bits.resize(size_t(shape.bytes()), 0);
  return problems.size() == before;
}

// Draws the pixels from `bits`, not from font.bits; the font supplies only the names. `bits` must
// hold shape.glyphs glyphs, row after row, each row shape.width / 8 bytes. A glyph past the end of
// font.chars is named "?".
std::string font_text(const FontShape& shape, const Font& font, const uint8_t* bits) {
  const int row_bytes = shape.width / 8;
  std::string out = "# the " + std::string(shape.name) + ": " + std::to_string(shape.glyphs) + " glyphs of " +
                    std::to_string(shape.width) + " x " + std::to_string(shape.height) + ", in code order\n";
  for (int g = 0; g < shape.glyphs; ++g) {
    out += "\nglyph " +
           (g < static_cast<int>(font.chars.size()) ? glyph_name(font.chars[size_t(g)]) : std::string("?")) +
           "\n";
    for (int y = 0; y < shape.height; ++y) {
      for (int b = 0; b < row_bytes; ++b) {
        const uint8_t byte = bits[(g * shape.height + y) * row_bytes + b];
        for (int x = 0; x < 8; ++x) out += (byte & (0x80 >> x)) ? '#' : '.';
      }
      out += '\n';
    }
  }
  return out;
}

// Lays the text on a grid of lines x columns codes, stored line after line. What does not fit is
// reported and left out, and a character the font lacks leaves a space in its cell.
bool encode_text(const std::string& text, const std::string& path, const Font& font, const char* font_name,
                 int lines, int columns, std::vector<uint8_t>& codes, Problems& problems) {
  const size_t before = problems.size();
  const int space = std::max(font.code_of(' '), 0);
  // Filling the grid first pads short lines and absent lines with spaces.
  codes.assign(size_t(lines) * size_t(columns), static_cast<uint8_t>(space));
  std::vector<std::string> rows = split_lines(text);
  if (static_cast<int>(rows.size()) > lines) {
    problems.push_back(path + ": " + std::to_string(rows.size()) + " lines, at most " +
                       std::to_string(lines) + " fit (line " + std::to_string(lines + 1) +
                       " on is too many)");
  }
  for (size_t l = 0; l < rows.size() && static_cast<int>(l) < lines; ++l) {
    const std::string& row = rows[l];
    int column = 0;
    // The column counts characters, not bytes, and runs on past the last cell, so messages point
    // at the right place and the length reported below is the line's full length.
    for (size_t at = 0; at < row.size(); ++column) {
      const size_t n = character_length(row, at);
      const std::string character = row.substr(at, n);
      at += n;
      // Font characters are single bytes, so a longer UTF-8 sequence cannot match.
      int code = n == 1 ? font.code_of(character[0]) : -1;
      // A lower-case letter without a glyph of its own takes its capital's: "a" is stored as "A"
      // in a font of capitals.
      if (code < 0 && n == 1)
        code = font.code_of(static_cast<char>(std::toupper(static_cast<unsigned char>(character[0]))));
      if (code < 0) {
        problems.push_back(path + ": line " + std::to_string(l + 1) + ", column " +
                           std::to_string(column + 1) + ": " + shown(character) + " is not in the " +
                           font_name);
      } else if (column < columns) {
        codes[l * size_t(columns) + size_t(column)] = static_cast<uint8_t>(code);
      }
    }
    if (column > columns) {
      problems.push_back(path + ": line " + std::to_string(l + 1) + " is " + std::to_string(column) +
                         " characters long, at most " + std::to_string(columns) + " fit");
    }
  }
  return problems.size() == before;
}

// The reverse of encode_text, except that spaces at line ends and empty lines at the end are
// dropped, and letters stored as capitals stay capitals. A code without a glyph becomes '?' and is
// reported.
std::string decode_text(const uint8_t* codes, int lines, int columns, const Font& font,
                        const std::string& path, Problems& problems) {
  std::vector<std::string> rows(static_cast<size_t>(lines));
  for (size_t l = 0; l < rows.size(); ++l) {
    for (int c = 0; c < columns; ++c) {
      const uint8_t code = codes[l * size_t(columns) + size_t(c)];
      if (code < font.chars.size()) {
        rows[l] += static_cast<char>(font.chars[code]);
      } else {
        rows[l] += '?';
        problems.push_back(path + ": line " + std::to_string(l + 1) + ", column " + std::to_string(c + 1) +
                           ": code " + std::to_string(code) + " has no glyph in the font");
      }
    }
    // For a line of spaces only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole line is erased.
    rows[l].erase(rows[l].find_last_not_of(' ') + 1);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (const std::string& row : rows) out += row + "\n";
  return out;
}

bool read_fonts(const std::string& dir, Font& big_font, Font& small_font, Problems& problems) {
  bool ok = true;
  std::string text;
  const std::string big = dir + "/big_font.txt", small = dir + "/small_font.txt";
  ok = read_text(big, text, problems) && parse_font(text, big, kBigFont, big_font, problems);
  // `ok` stands last so that the small font is read, and its problems listed, even when the big
  // one failed.
  ok = read_text(small, text, problems) && parse_font(text, small, kSmallFont, small_font, problems) && ok;
  return ok;
}

bool read_sources(const std::string& dir, Sources& s, Problems& problems) {
  const size_t before = problems.size();
  struct Want {
    const char* name;
    Image* image;
    int width;
    int height;
  };
  std::vector<Want> wants = {{"zoom1.png", &s.zoom1, 320, 200}, {"footer.png", &s.footer, 320, 100},
                             {"menu.png", &s.menu, 320, 292},   {"titlebar.png", &s.titlebar, 320, 28},
                             {"zoom2.png", &s.zoom2, 320, 200}, {"divider.png", &s.divider, 350, 8}};
  // Each Want keeps a bare pointer to its name, so the strings live in an array that neither moves
  // nor changes once c_str() is taken. Slots 0 to 5 hold the plain buttons and 6 to 11 the "_hi"
  // ones, which limits kSongCount to 6.
  std::array<std::string, 12> button_names;
  for (size_t i = 0; i < resources::kSongCount; ++i) {
    const int width = resources::song_buttons[i].width;
    button_names[i] = "button" + std::to_string(i) + ".png";
    button_names[6 + i] = "button" + std::to_string(i) + "_hi.png";
    wants.push_back({button_names[i].c_str(), &s.buttons[i], width, 24});
    wants.push_back({button_names[6 + i].c_str(), &s.buttons_hi[i], width, 24});
  }
  for (const Want& want : wants) {
    const std::string path = dir + "/" + want.name;
    // The size is checked only on an image that was read, so an unreadable file does not also get
    // a size message.
    if (read_png(path, *want.image, problems))
      check_size(*want.image, path, want.width, want.height, problems);
  }

  const bool fonts = read_fonts(dir, s.big_font, s.small_font, problems);
  std::string text;
  for (size_t k = 0; k < 6; ++k) {
    const std::string path = dir + "/info" + std::to_string(k) + ".txt";
    // The text is read even when a font failed, so a missing file is still reported. Encoding is
    // skipped then, as a broken font would blame good characters.
    if (read_text(path, text, problems) && fonts)
      encode_text(text, path, s.small_font, "small font", 6, 38, s.info_texts[k], problems);
  }
  const std::string credits = dir + "/credits.txt";
  if (read_text(credits, text, problems) && fonts)
    encode_text(text, credits, s.big_font, "big font", 8, 19, s.credits_text, problems);
  return problems.size() == before;
}

}  // namespace dat
