// The song buttons: rounded plates with a chrome rim, a bevel and a glossy face, the song's
// title across them. The highlighted plate glows from rose to gold under a gold rim, its title
// in white, with a chevron at each end pointing at it.
#include <cmath>

#include <stdexcept>
#include <string>
#include <vector>
#include "menu_palette.h"
#include "pictures.h"

#include "bitmap_font.h"

namespace art {
namespace {

using namespace menu;
constexpr int kH = 24;
constexpr float kAspect = 1.67f;

// distance outside the plate's rounded outline (negative inside), in pixels across
float plate(int w, float x, float y) {
  const float r = 5.0f;
  const float cx = float(w) / 2.0f, cy = kH / 2.0f / kAspect;
  const float hx = float(w) / 2.0f - r, hy = kH / 2.0f / kAspect - r;
  const float qx = std::fabs(x - cx) - hx, qy = std::fabs(y / kAspect - cy) - hy;
  return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
}

}  // namespace

Image make_button(int song, bool hi, const BitmapFont& letters) {
  const int w = kButtonWidths[song];
  Image img(w, kH);
  const Ramp face = hi ? kButtonHi : kButton;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < w; ++x) {
      const float d = plate(w, float(x) + 0.5f, float(y) + 0.5f);
      if (d > 0) continue;  // colour 0: the background shows
      uint8_t c;
      if (d > -1.0f) {  // the rim
        c = hi ? (y < kH / 2 ? kButtonEdgeHi : kButtonGlow) : kChrome.pick(0.62f - 0.4f * float(y) / kH);
      } else if (d > -2.6f) {  // the bevel: lit from above and the left
        const bool lit = (y < kH / 2 && x > 3) || x < w / 2 - (y - kH / 2) * 20;
        c = face.pick(lit ? 0.86f : 0.08f);
        if (y < 4) c = face.pick(0.9f);
        if (y > kH - 5) c = face.pick(0.06f);
      } else {  // the face: a gloss over the upper half, the lower half deeper
        float t = y < 11 ? 0.66f - 0.02f * float(y) : 0.3f + 0.02f * float(y - 11);
        if (hi) t = y < 11 ? 0.78f - 0.03f * float(y) : 0.36f + 0.035f * float(y - 11);
        c = face.pick(t, x, y, 0.7f);
      }
      img.at(x, y) = c;
    }

  // the title, centred, each letter as wide as its ink and two pixels apart, with a shadow
  // below and to the right
  std::vector<int> codes, widths;
  int total = 0;
  for (const char* p = kSongTitles[song]; *p; ++p) {
    const int code = letters.code_of(*p);
    if (code < 0) throw std::runtime_error(std::string("button font: no glyph for '") + *p + "'");
    int width = 0;
    for (int y = 0; y < letters.height; ++y)
      for (int x = 0; x < letters.width; ++x)
        if (letters.pixel(code, x, y)) width = std::max(width, x + 1);
    if (*p == ' ') width = 5;
    codes.push_back(code);
    widths.push_back(width);
    total += width + (p[1] ? 2 : 0);
  }
  const int top = (kH - letters.height) / 2;
  Image mask(w, kH);
  int pen = (w - total) / 2;
  for (size_t i = 0; i < codes.size(); ++i) {
    for (int y = 0; y < letters.height; ++y)
      for (int x = 0; x < widths[i]; ++x)
        if (letters.pixel(codes[i], x, y)) mask.at(pen + x, top + y) = 1;
    pen += widths[i] + 2;
  }
  const uint8_t ink = hi ? kButtonTextHi : kButtonText;
  const uint8_t shade = hi ? kButtonTextHiShade : kButtonTextShade;
  for (int y = 0; y + 1 < kH; ++y)
    for (int x = 0; x + 1 < w; ++x)
      if (mask.at(x, y) && !mask.at(x + 1, y + 1) && img.at(x + 1, y + 1)) img.at(x + 1, y + 1) = shade;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < w; ++x)
      if (mask.at(x, y)) img.at(x, y) = ink;

  if (hi) {  // chevrons at both ends, pointing in
    for (int y = 7; y <= 16; ++y) {
      const int reach = 4 - std::abs(y * 2 - 23) / 2;  // widest at the middle rows
      for (int i = 0; i <= reach; ++i) {
        img.at(5 + i, y) = i == reach ? kButtonTextHiShade : kButtonEdgeHi;
        img.at(w - 6 - i, y) = i == reach ? kButtonTextHiShade : kButtonEdgeHi;
      }
    }
  }
  return img;
}

}  // namespace art
