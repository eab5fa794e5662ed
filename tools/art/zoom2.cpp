// The second zoom picture: the disk's emblem. A gold-rimmed medallion of violet night holds a
// quill; a drop of ink falls from its nib; QUILLMAR stands below in bold gold. Flat areas of a
// few colours and no dithering, so that the whole picture packs into a few kilobytes.
#include <cmath>

#include "draw.h"
#include "emblem.h"
#include "pictures.h"
#include "strokes.h"

namespace art {
namespace {

constexpr int kW = 320, kH = 200;
constexpr float kAspect = 1.2f;

// clang-format off
enum : uint8_t {
  kBlack, kNavy, kDisc, kDiscGlow, kGold, kGoldLight, kBronze, kVane, kVaneShade,
  kInk, kInkLight, kWhite, kDeep, kGoldDark,
};
// clang-format on

Palette palette() {
  Palette p{};
  p[kNavy] = {10, 10, 40};
  p[kDisc] = {40, 24, 86};
  p[kDiscGlow] = {62, 38, 118};
  p[kGold] = {236, 164, 52};
  p[kGoldLight] = {255, 222, 132};
  p[kBronze] = {128, 66, 20};
  p[kVane] = {248, 240, 224};
  p[kVaneShade] = {184, 170, 214};
  p[kInk] = {24, 36, 140};
  p[kInkLight] = {120, 156, 255};
  p[kWhite] = {255, 255, 255};
  p[kDeep] = {4, 4, 20};
  p[kGoldDark] = {196, 116, 34};
  return p;
}

}  // namespace

PaletteImage make_zoom2() {
  PaletteImage out{Image(kW, kH, kNavy), palette()};
  Image& img = out.image;
  const float cx = 160, cy = 74, r = 64;  // the medallion, radius in pixels across
  const Quill quill{112, 118, 214, 22, 0.07f, 0.15f, kAspect, false};
  const Drop drop{111.5f, 134, 5.0f, kAspect, 2.2f};

  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float px = float(x) + 0.5f, py = float(y) + 0.5f;
      const float d = std::hypot(px - cx, (py - cy) * kAspect);
      uint8_t c = kNavy;
      if (d < r + 3) c = kGold;
      if (d < r + 3 && py > cy + (px - cx) * 0.2f + 8 && d > r - 0.5f)
        c = kGoldDark;  // the rim's shaded half
      if (d < r) c = kBronze;
      if (d < r - 2) c = kDisc;
      if (d < r * 0.6f) c = kDiscGlow;
      switch (quill.part(px, py)) {
        case QuillPart::vane:
        case QuillPart::barb: c = kVane; break;
        case QuillPart::vane_shade: c = kVaneShade; break;
        case QuillPart::spine:
        case QuillPart::shaft: c = kGoldLight; break;
        case QuillPart::nib: c = kGold; break;
        case QuillPart::nib_slit: c = kBronze; break;
        default: break;
      }
      const float in = drop.inside(px, py);
      if (in >= 0) c = kInk;
      if (in >= 0 && std::hypot(px - (drop.cx - 1.6f), (py - (drop.cy - 1.2f)) * kAspect) < 1.3f)
        c = kInkLight;
      img.at(x, y) = c;
    }

  // the word: gold in two tones, with a deep shadow below and to the right
  const float pen = 3.4f;
  const PlacedText word = place_text_centred("QUILLMAR", 160, 151, 2.2f, 1.9f, 4.2f, kAspect);
  for (int y = 140; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float px = float(x) + 0.5f, py = float(y) + 0.5f;
      if (word.distance(px, py) <= pen) {
        img.at(x, y) = py < 151 + 7 * 1.9f ? kGoldLight : kGold;
      } else if (word.distance(px - 3, py - 3) <= pen) {
        img.at(x, y) = kDeep;
      }
    }
  return out;
}

}  // namespace art
