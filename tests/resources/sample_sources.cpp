/*
 * Generates a repeatable source folder by pure arithmetic: pictures, two fonts and some texts.
 * make() fills a Sample in memory, including the code bytes the texts map to, and write() turns
 * that Sample into PNG and text files. Both sides come from one Sample, so the files and the
 * expected bytes agree as long as the glyph strings, font sizes and grid sizes here are changed
 * together. Failures while writing abort the process instead of being returned.
 */
#include "sample_sources.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace sample {

namespace {

// Stores pixels row by row. `pixel` is a plain function pointer, so the lambdas passed in cannot
// capture anything. Colours are left to palette().
dat::Image image(int width, int height, uint8_t (*pixel)(int x, int y)) {
  dat::Image im;
  im.width = width;
  im.height = height;
  im.palette_entries = 256;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) im.pixels.push_back(pixel(x, y));
  return im;
}

// Results are cut to a byte and wrap: a red step of 5 gives entry 52 the value 260 - 256 = 4.
void palette(dat::Image& im, int r_step, int g_step, int b_step) {
  for (int i = 0; i < 256; ++i) {
    im.palette[size_t(3 * i)] = static_cast<uint8_t>(i * r_step);
    im.palette[size_t(3 * i + 1)] = static_cast<uint8_t>(255 - i * g_step);
    im.palette[size_t(3 * i + 2)] = static_cast<uint8_t>(i * b_step + 17);
  }
}

// Depends on x and y alone, so call order does not matter. The unsigned arithmetic wraps by
// definition, which keeps the bytes the same from run to run.
uint32_t noise(int x, int y) {
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return h ^ (h >> 15);
}

std::vector<uint8_t> codes(const std::string& text, const std::string& chars, int lines, int columns) {
  // Starts as a grid of spaces, so short and skipped lines are already padded.
  std::vector<uint8_t> out(size_t(lines) * size_t(columns), static_cast<uint8_t>(chars.find(' ')));
  int l = 0, c = 0;
  for (char ch : text) {
    if (ch == '\n') {
      ++l, c = 0;
      continue;
    }
    // The text must fit the grid, since neither l nor c is limited here, and `chars` must hold
    // each uppercased character, or npos is cut to 255. With 38 columns, the F of "three\nfour
    // lines" lands at index 38 with code 6. A final newline only advances l and stores nothing.
    out[size_t(l * columns + c++)] = static_cast<uint8_t>(chars.find(static_cast<char>(std::toupper(ch))));
  }
  return out;
}

}  // namespace

Sample make() {
  Sample s;
  // Short runs with patches of noise: both literals and runs in every picture.
  s.zoom1 = image(320, 200, [](int x, int y) -> uint8_t {
    if (x >= 100 && x < 164 && y >= 50 && y < 114) return static_cast<uint8_t>(noise(x, y));
    // Gives runs of four equal pixels. The sum wraps: x = 319, y = 199 gives 79 + 462 = 541,
    // stored as 29.
    return static_cast<uint8_t>(x / 4 + (y / 3) * 7);
  });
  palette(s.zoom1, 1, 1, 3);
  s.footer = image(320, 100, [](int x, int y) -> uint8_t { return static_cast<uint8_t>((x / 6) ^ (y / 2)); });
  s.menu = image(320, 292, [](int x, int y) -> uint8_t {
    // The noise patch stays in 0 to 190 and the pattern below the top 28 rows in 191 to 255, so
    // the two share no index.
    if (y > 200 && x < 40) return static_cast<uint8_t>(noise(x, y) % 191);
    return static_cast<uint8_t>(y < 28 ? 3 : 191 + (x / 8 + y / 16) % 65);
  });
  palette(s.menu, 5, 3, 1);
  s.titlebar = image(320, 28, [](int x, int y) -> uint8_t { return static_cast<uint8_t>((x + y) / 10); });
  // Wide bands: the second zoom picture's block is small.
  s.zoom2 = image(320, 200, [](int x, int y) -> uint8_t {
    // The single column at x = 200 interrupts an 80-pixel band: on row 0 it is 2 + 99 = 101
    // between neighbours of 2.
    return static_cast<uint8_t>(y / 10 * 3 + x / 80 + (x == 200 ? 99 : 0));
  });
  palette(s.zoom2, 7, 2, 5);
  s.divider = image(
      350, 8, [](int x, int y) -> uint8_t { return static_cast<uint8_t>((x + 3 * y) % 5 ? 0 : 200 + y); });
  const int widths[6] = {132, 228, 177, 234, 270, 197};
  for (int i = 0; i < 6; ++i) {
    dat::Image b, h;
    b.width = h.width = widths[i];
    b.height = h.height = 24;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < widths[i]; ++x) {
        // Index 0 marks the holes. Ink is 10 + i here and 20 + i in the second set, so no two
        // button pictures share an ink.
        b.pixels.push_back(static_cast<uint8_t>((x / 3 + y + i) % 9 ? 10 + i : 0));
        h.pixels.push_back(static_cast<uint8_t>(noise(x + i, y) % 7 ? 20 + i : 0));
      }
    }
    s.buttons[size_t(i)] = b;
    s.buttons_hi[size_t(i)] = h;
  }

  s.big_chars = " ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  s.small_chars = " ABCDEFGHIJKLMNOPQRSTUVWXYZ.,!-':#";
  // One glyph takes 16 / 8 * 24 = 48 bytes here and 8 bytes in the small font. The counts 27 and
  // 34 are the lengths of the two character strings and must follow them.
  for (int i = 0; i < 27 * 48; ++i) s.big_font.push_back(static_cast<uint8_t>(noise(i, 1)));
  for (int i = 0; i < 34 * 8; ++i) s.small_font.push_back(static_cast<uint8_t>(noise(i, 2)));
  std::fill_n(s.big_font.begin(), 48, 0);  // the space glyph is blank
  std::fill_n(s.small_font.begin(), 8, 0);

  s.info_files = {"Song zero\nby Somebody, made in a week!\n\nlast line: '#'\n",
                  "ONE\n",
                  "",
                  "three\nfour lines\nof text\nhere\n",
                  "a line of thirty-eight characters. ...\n",
                  "a\nb\nc\nd\ne\nf\n"};
  // The grid is 6 lines of 38 characters; one text has a line of exactly 38 and another has six
  // lines, so both limits are reached.
  for (int k = 0; k < 6; ++k) s.info_codes[size_t(k)] = codes(s.info_files[size_t(k)], s.small_chars, 6, 38);
  s.credits_file = "MUSIC\nSOMEBODY\n\nPICTURES\nSOMEONE ELSE\nnineteen characters\n";
  s.credits_codes = codes(s.credits_file, s.big_chars, 8, 19);
  return s;
}

// `bits` holds the glyphs in the order of `chars`, each row in whole bytes, so `width` must be a
// multiple of 8.
std::string font_file(const std::string& chars, const std::vector<uint8_t>& bits, int width, int height) {
  std::string out = "# a generated font\n";
  const int row_bytes = width / 8;
  for (size_t g = 0; g < chars.size(); ++g) {
    const char c = chars[g];
    out += std::string("\nglyph ") + (c == ' ' ? "space" : c == '#' ? "hash" : std::string(1, c)) + "\n";
    for (int y = 0; y < height; ++y) {
      for (int b = 0; b < row_bytes; ++b) {
        // For the 16 x 24 font, glyph 1, row 2, second byte is (1 * 24 + 2) * 2 + 1 = 53.
        const uint8_t byte = bits[(g * size_t(height) + size_t(y)) * size_t(row_bytes) + size_t(b)];
        // The highest bit is the leftmost pixel. '#' and 'X' both stand for a set bit and merely
        // alternate like a chessboard.
        for (int x = 0; x < 8; ++x) out += (byte & (0x80 >> x)) ? ((x + y) % 2 ? '#' : 'X') : '.';
      }
      out += '\n';
    }
  }
  return out;
}

void write_text(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // The order matters: a failed open stops before the write. Closing is checked too, because
  // buffered bytes may reach the disk only then. Empty text passes, as 0 bytes written equals its
  // size.
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void write(const Sample& s, const std::string& dir) {
  // The result is not tested, so an existing folder is reused. Only the last level of the path is
  // created.
  mkdir(dir.c_str(), 0777);
  auto png = [&](const char* name, const dat::Image& im) {
    std::string error;
    if (!dat::write_png(dir + "/" + name, im, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  };
  png("zoom1.png", s.zoom1);
  png("footer.png", s.footer);
  png("menu.png", s.menu);
  png("titlebar.png", s.titlebar);
  png("zoom2.png", s.zoom2);
  png("divider.png", s.divider);
  for (int i = 0; i < 6; ++i) {
    // The temporary string lives until the call ends, so the pointer from c_str() is valid
    // throughout png().
    png(("button" + std::to_string(i) + ".png").c_str(), s.buttons[size_t(i)]);
    png(("button" + std::to_string(i) + "_hi.png").c_str(), s.buttons_hi[size_t(i)]);
  }
  write_text(dir + "/big_font.txt", font_file(s.big_chars, s.big_font, 16, 24));
  write_text(dir + "/small_font.txt", font_file(s.small_chars, s.small_font, 8, 8));
  for (int k = 0; k < 6; ++k) write_text(dir + "/info" + std::to_string(k) + ".txt", s.info_files[size_t(k)]);
  write_text(dir + "/credits.txt", s.credits_file);
}

}  // namespace sample
