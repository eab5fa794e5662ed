// The divider: a polished chrome rail, round in section, pierced by a row of slots that show
// what lies behind it (colour 0), with rounded ends.
#include <cmath>

#include "menu_palette.h"
#include "pictures.h"

namespace art {
namespace {

using namespace menu;
constexpr int kW = 350, kH = 8;
constexpr float kSection[kH] = {0.34f, 0.82f, 1.0f, 0.78f, 0.6f, 0.46f, 0.3f, 0.12f};

}  // namespace

Image make_divider() {
  Image img(kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // a long soft sheen travels along the rail
      const float sheen = 0.06f * std::sin(float(x) * 0.045f);
      img.at(x, y) = kChrome.pick(kSection[y] + sheen);
    }
  // slots every 14 pixels, 5 wide, rows 2..5, with a dark lip above and a bright one below
  for (int s = 10; s + 7 < kW - 6; s += 14) {
    for (int y = 2; y <= 5; ++y)
      for (int x = s; x < s + 5; ++x) img.at(x, y) = 0;
    // the two columns after a slot are dark: the rail slides in two pixels a frame over its
    // own earlier copies, so at rest they fill the slot and it still reads as a hole
    for (int y = 2; y <= 5; ++y) img.at(s + 5, y) = img.at(s + 6, y) = kChrome.pick(0.0f);
    for (int x = s; x < s + 7; ++x) {
      img.at(x, 1) = kChrome.pick(0.35f);
      img.at(x, 6) = kChrome.pick(0.62f);
    }
  }
  // rounded ends
  for (int y = 0; y < kH; ++y) {
    const int cut = y == 0 || y == kH - 1 ? 2 : (y == 1 || y == kH - 2) ? 1 : 0;
    for (int i = 0; i < cut; ++i) {
      img.at(i, y) = 0;
      img.at(kW - 1 - i, y) = 0;
    }
  }
  return img;
}

}  // namespace art
