// quillmar-sheet FONT OUT.png COLUMNS LABEL=PICTURE...: a contact sheet of screen captures.
// Each 320 x 400 capture is shown at the 4:3 proportions of the monitor it was made for, with its
// label underneath in the disk's small font (FONT, a text bitmap), doubled.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitmap_font.h"
#include "image.h"

using namespace art;

namespace {

// The label strip must hold the 8-row gap and the 16-row doubled letters, 24 of its 26 rows.
constexpr int kTileW = 400, kTileH = 300, kLabelH = 26, kMargin = 12;

// Does no range check, so callers must keep x and y inside the sheet.
void put(std::vector<uint8_t>& rgb, int width, int x, int y, Rgb c) {
  uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: quillmar-sheet FONT OUT.png COLUMNS LABEL=PICTURE...\n");
    return 2;
  }
  try {
    const BitmapFont font = read_bitmap_font(argv[1], 8, 8);
    const int columns = std::atoi(argv[3]);
    const int count = argc - 4;
    // Rounds up so a part-filled last row gets its space: 7 pictures in 3 columns need 3 rows.
    const int rows = (count + columns - 1) / columns;
    const int width = kMargin + columns * (kTileW + kMargin);
    const int height = kMargin + rows * (kTileH + kLabelH + kMargin);
    std::vector<uint8_t> sheet(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) put(sheet, width, x, y, {14, 12, 30});
    for (int i = 0; i < count; ++i) {
      const std::string arg = argv[4 + i];
      // Splits at the first '=', so a path may contain one but a label may not.
      const size_t eq = arg.find('=');
      if (eq == std::string::npos) throw std::runtime_error(arg + ": expected LABEL=PICTURE");
      const std::string label = arg.substr(0, eq), path = arg.substr(eq + 1);
      int w = 0, h = 0;
      const std::vector<uint8_t> shot = read_rgb_png(path, &w, &h);
      // Each picture is stretched to the full tile whatever its size or shape.
      const std::vector<uint8_t> tile = resample_rgb(shot, w, h, kTileW, kTileH);
      const int x0 = kMargin + (i % columns) * (kTileW + kMargin);
      const int y0 = kMargin + (i / columns) * (kTileH + kLabelH + kMargin);
      for (int y = 0; y < kTileH; ++y)
        for (int x = 0; x < kTileW; ++x) {
          const uint8_t* p = &tile[(size_t(y) * kTileW + size_t(x)) * 3];
          put(sheet, width, x0 + x, y0 + y, {p[0], p[1], p[2]});
        }
      // the label, each glyph pixel doubled
      int pen = x0;
      for (char ch : label) {
        // The cast keeps bytes above 127 from reaching toupper as negative values, which it does
        // not accept.
        const int code = font.code_of(char(std::toupper(static_cast<unsigned char>(ch))));
        if (code >= 0)
          for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
              if (font.pixel(code, x, y))
                for (int k = 0; k < 4; ++k) {
                  const int px = pen + 2 * x + (k & 1), py = y0 + kTileH + 8 + 2 * y + (k >> 1);
                  // A label is not cut at its tile: 25 characters fill the 400 pixels and longer
                  // ones run on. This test stops them at the sheet's edge, where they would
                  // otherwise wrap into the next row.
                  if (px < width && py < height) put(sheet, width, px, py, {255, 238, 196});
                }
        // Advances for unknown characters too, leaving a blank cell.
        pen += 16;
      }
    }
    // Written only after every tile is done, so a bad argument or an exception while reading
    // leaves no partial sheet.
    write_rgb_png(argv[2], width, height, sheet);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmar-sheet: %s\n", e.what());
    return 1;
  }
  return 0;
}
