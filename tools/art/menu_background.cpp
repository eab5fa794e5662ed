// The menu background: under the title bar a dark band, then the panel area, a deep velvet of
// night blue with a faint quill pressed into it, framed by a fine double line. Every pixel of the
// panel area is a panel colour, so the panel fades take all of it to black and back.
#include <cmath>

#include "emblem.h"
#include "menu_palette.h"
#include "pictures.h"

namespace art {
namespace {

using namespace menu;

constexpr int kW = 320, kH = 292, kPanelTop = 28;
constexpr float kAspect = 1.67f;

uint8_t step(float t, int steps) {  // t on the panel ramp, moved by whole entries
  const int i = std::clamp(int(std::lround(t * (kPanel.count - 1))) + steps, 0, kPanel.count - 1);
  return uint8_t(kPanel.base + i);
}

// Distance outside a rounded rectangle (negative inside), screen-square units.
float rounded_box(float x, float y, float x0, float y0, float x1, float y1, float r) {
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2 / kAspect;
  const float hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 / kAspect - r;
  const float qx = std::fabs(x - cx) - hx, qy = std::fabs(y / kAspect - cy) - hy;
  return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
}

}  // namespace

Image make_menu_background() {
  Image img(kW, kH);
  const Quill quill{64, 276, 290, 62, 0.05f, 0.13f, kAspect};
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      if (y < kPanelTop) {  // under the title bar: the darkest velvet
        img.at(x, y) = step(0.14f, (y & 1) ? -1 : 0);
        continue;
      }
      const float fy = float(y - kPanelTop) / float(kH - 1 - kPanelTop);
      // lighter at the top, as if the bar above cast a glow, and a soft pool in the middle
      const float centre =
          float(std::exp(-std::pow(float(x - 160) / 150.0f, 2) - std::pow((fy - 0.45f) / 0.7f, 2)));
      float t = 0.2f + 0.16f * (1 - fy) + 0.12f * centre;
      // the bottom of the panel darkens towards the rail
      t -= 0.1f * smoothstep(0.85f, 1.0f, fy);
      int lift = 0;
      switch (quill.part(float(x) + 0.5f, float(y) + 0.5f)) {
        case QuillPart::vane: lift += 7; break;
        case QuillPart::vane_shade: lift += 5; break;
        case QuillPart::barb: lift += 4; break;
        case QuillPart::spine: lift += 11; break;
        case QuillPart::shaft: lift += 9; break;
        case QuillPart::nib: lift += 13; break;
        default: break;
      }
      // the frame: a fine line and a fainter one inside it
      const float d1 = rounded_box(float(x) + 0.5f, float(y) + 0.5f, 2, kPanelTop + 1, kW - 2, kH - 1, 5);
      const float d2 =
          rounded_box(float(x) + 0.5f, float(y) + 0.5f, 5, kPanelTop + 3.5f, kW - 5, kH - 3.5f, 3.5f);
      uint8_t c = step(t, lift);
      if (std::fabs(d1 + 0.5f) < 0.5f) c = step(0.78f, 0);
      if (std::fabs(d2 + 0.5f) < 0.5f) c = step(0.58f, 0);
      if (d1 > 0) c = step(0.08f, 0);
      img.at(x, y) = c;
    }
  return img;
}

}  // namespace art
