/*
 * Parses a text font into a character list and one ink grid per glyph, and prints a single glyph
 * back in the same form. The reader goes line by line, a glyph line opening a grid that the
 * following rows fill. A glyph's place in chars is also its place in ink, so both must grow
 * together.
 */
#include "bitmap_font.h"

#include <fstream>
#include <stdexcept>

namespace art {

int BitmapFont::code_of(char c) const {
  const size_t n = chars.find(c);
  return n == std::string::npos ? -1 : int(n);
}

BitmapFont read_bitmap_font(const std::string& path, int width, int height) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot be opened");
  BitmapFont font;
  font.width = width;
  font.height = height;
  std::string line;
  // rows counts the rows read of the current glyph; rows == height means that none is open, which
  // is why it starts there.
  int number = 0, rows = height;
  auto fail = [&](const std::string& why) {
    throw std::runtime_error(path + ":" + std::to_string(number) + ": " + why);
  };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') {
      if (line.empty() || rows == height) continue;  // '#' inside a glyph is an ink row
    }
    if (line.rfind("glyph ", 0) == 0) {
      if (rows != height) fail("glyph before the previous one has all its rows");
      const std::string name = line.substr(6);
      // A null character marks a bad name: an empty one, or several characters other than space
      // and hash.
      char c = name == "space" ? ' ' : name == "hash" ? '#' : name.size() == 1 ? name[0] : '\0';
      if (c == '\0') fail("bad glyph name '" + name + "'");
      font.chars += c;
      font.ink.emplace_back(size_t(width) * size_t(height), 0);
      rows = 0;
      continue;
    }
    if (rows == height) fail("row outside a glyph");
    if (int(line.size()) != width) fail("row of " + std::to_string(line.size()) + " characters");
    for (int x = 0; x < width; ++x) {
      const char p = line[size_t(x)];
      if (p != '#' && p != 'X' && p != '.') fail("bad pixel character");
      font.ink.back()[size_t(rows) * size_t(width) + size_t(x)] = p != '.';
    }
    ++rows;
  }
  if (rows != height) fail("last glyph is short of rows");
  return font;
}

std::string format_glyph(char c, const std::vector<uint8_t>& ink, int width, int height) {
  std::string s = "glyph ";
  s += c == ' ' ? std::string("space") : c == '#' ? std::string("hash") : std::string(1, c);
  s += '\n';
  for (int y = 0; y < height; ++y) {
    // Ink prints as '#', so a glyph read from 'X' rows comes back with '#'.
    for (int x = 0; x < width; ++x) s += ink[size_t(y) * size_t(width) + size_t(x)] ? '#' : '.';
    s += '\n';
  }
  return s;
}

}  // namespace art
