// The title bar: a bar of dark glass between two chrome rims, a gloss over its upper half,
// two faint diagonal glints and a chrome rivet at each end. The gold title ink reads on all of it.
#include <cmath>

#include "menu_palette.h"
#include "pictures.h"

namespace art {
namespace {

using namespace menu;
constexpr int kW = 320, kH = 28;

}  // namespace

Image make_title_bar() {
  Image img(kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t c;
      if (y == 0) {
        c = kChrome.pick(0.95f);
      } else if (y == 1) {
        c = kChrome.pick(0.6f);
      } else if (y == kH - 2) {
        c = kChrome.pick(0.42f);
      } else if (y == kH - 1) {
        c = kChrome.pick(0.12f);
      } else {
        // the glass: a gloss fading down the upper half, then a deep body lit from below
        float t;
        if (y < 13)
          t = 0.62f - 0.024f * float(y - 2);
        else
          t = 0.16f + 0.012f * float(y - 13);
        // two glints across the glass
        const float g1 = std::fabs(float(x - 46) - float(y - 2) * 1.6f),
                    g2 = std::fabs(float(x - 270) - float(y - 2) * 1.6f);
        if (g1 < 5) t += 0.07f;
        if (g2 < 3) t += 0.06f;
        // a faint grain, steady along each row, as in drawn glass
        t += 0.03f * (value_noise(float(x) / 37.0f, float(y), 3) - 0.5f);
        c = kGlass.pick(t, x, y, 0.8f);
      }
      img.at(x, y) = c;
    }
  // the chrome end caps and their rivets
  for (int side = 0; side < 2; ++side)
    for (int y = 2; y < kH - 2; ++y)
      for (int i = 0; i < 4; ++i) {
        const int x = side ? kW - 1 - i : i;
        const float lit = 0.9f - 0.5f * float(y - 2) / (kH - 5) - 0.12f * float(i);
        img.at(x, y) = kChrome.pick(side ? lit - 0.1f : lit);
      }
  for (int side = 0; side < 2; ++side) {
    const float cx = side ? kW - 14.5f : 13.5f, cy = 13.5f;
    for (int y = 8; y < 20; ++y)
      for (int x = int(cx) - 4; x <= int(cx) + 4; ++x) {
        const float dx = float(x) + 0.5f - cx, dy = (float(y) + 0.5f - cy) / 1.67f;
        const float d = std::hypot(dx, dy);
        if (d > 3.2f) continue;
        // lit from the upper left, with a dark ring where it sits in the glass
        const float lit = 0.55f - 0.12f * dx - 0.2f * dy;
        img.at(x, y) = d > 2.5f ? kChrome.pick(0.1f) : kChrome.pick(lit);
      }
  }
  return img;
}

}  // namespace art
