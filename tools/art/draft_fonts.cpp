// Drafts the two bitmap fonts from the disk's letterforms, as the text bitmaps that the artist
// then finishes by hand under assets/art/. Not part of the build of the disk.
//   quillmar-art-draft big|small > draft.txt
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitmap_font.h"
#include "strokes.h"

using namespace art;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool big = std::strcmp(argv[1], "big") == 0;
  const int W = big ? 16 : 8, H = big ? 24 : 8;
  // ink box and pen: the screen's pixels are wider than tall, so the pen is an ellipse
  const float ink_x0 = big ? 1 : 0, ink_x1 = big ? 15 : 6;  // [x0, x1)
  const float ink_y0 = big ? 2 : 0, ink_y1 = big ? 22 : 7;
  const float rx = argc > 2 ? std::strtof(argv[2], nullptr) : (big ? 1.9f : 0.55f);
  const float aspect = argc > 3 ? std::strtof(argv[3], nullptr) : (big ? 0.78f : 1.0f);
  const float ry = rx / aspect;
  const std::string order = "ABCDEFGHIJKLMNOPQRSTUVWXYZ ";
  for (char c : order) {
    const StrokeGlyph& g = stroke_glyph(c);
    const float std_sx = (ink_x1 - ink_x0 - 2 * rx) / 10;
    float sx = std_sx;
    if (g.width > 10) sx = (ink_x1 - ink_x0 - 2 * rx) / g.width;
    const float sy = (ink_y1 - ink_y0 - 2 * ry) / 14;
    const float left = (ink_x0 + ink_x1) / 2 - g.width * sx / 2;
    PlacedText t = place_text(std::string(1, c), left, ink_y0 + ry, sx, sy, 0, aspect);
    std::vector<uint8_t> ink(size_t(W) * size_t(H), 0);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        ink[size_t(y) * size_t(W) + size_t(x)] =
            c != ' ' && t.distance(float(x) + 0.5f, float(y) + 0.5f) <= rx;
    std::fputs(format_glyph(c, ink, W, H).c_str(), stdout);
  }
  return 0;
}
