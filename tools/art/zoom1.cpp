// The first zoom picture: the group presents. ZELKHAMORA in chrome letters with gold bevels over
// a night sky, a violet nebula glowing behind the word, stars, a few glints on the metal, and
// PRESENTS in gold below. The picture opens magnified four times on its centre, so the letters
// there carry the finest work: the horizon line of the chrome, the bevels, a glint.
#include <cmath>

#include "draw.h"
#include "pictures.h"
#include "strokes.h"

namespace art {
namespace {

constexpr int kW = 320, kH = 200;
constexpr float kAspect = 1.2f;  // a mode 13h pixel is 1.2 times taller than wide
constexpr Ramp kSky{1, 127};
constexpr Ramp kGold{128, 64};
constexpr Ramp kChrome{192, 64};

Palette palette() {
  Palette p{};
  // clang-format off
  fill_ramp(p, kSky.base, kSky.count,
            {{0.0f, {2, 2, 10}}, {0.12f, {8, 10, 38}}, {0.3f, {28, 18, 82}}, {0.5f, {74, 30, 124}},
             {0.68f, {150, 52, 146}}, {0.82f, {222, 110, 170}}, {0.93f, {252, 196, 214}},
             {1.0f, {255, 250, 250}}});
  fill_ramp(p, kGold.base, kGold.count,
            {{0.0f, {16, 6, 0}}, {0.25f, {88, 40, 6}}, {0.55f, {198, 118, 28}},
             {0.8f, {255, 204, 84}}, {1.0f, {255, 252, 216}}});
  fill_ramp(p, kChrome.base, kChrome.count,
            {{0.0f, {6, 8, 26}}, {0.3f, {40, 58, 120}}, {0.6f, {130, 168, 226}},
             {0.82f, {214, 232, 255}}, {1.0f, {255, 255, 255}}});
  // clang-format on
  return p;
}

// The nebula's brightness at (x, y): a warped cloud along a band that rises to the right,
// brightest behind the word.
float nebula(float x, float y) {
  const float vx = x / 320.0f, vy = y * kAspect / 320.0f;
  const float wx = fbm(vx * 3 + 1.7f, vy * 3 + 9.2f, 61, 4) - 0.5f;
  const float wy = fbm(vx * 3 + 5.3f, vy * 3 + 1.3f, 67, 4) - 0.5f;
  float cloud = fbm(vx * 4 + wx * 1.6f, vy * 4 + wy * 1.6f, 71, 6);
  const float band_y = 0.34f - 0.16f * (vx - 0.5f);  // the band's centre line, rising to the right
  const float band = float(std::exp(-std::pow((vy - band_y) / 0.22f, 2)));
  const float core = float(std::exp(-std::pow((vx - 0.52f) / 0.28f, 2) - std::pow((vy - 0.33f) / 0.1f, 2)));
  cloud = smoothstep(0.26f, 0.76f, cloud);
  // dark lanes of dust across the glow
  const float lane = 1 - std::fabs(2 * fbm(vx * 6 + 3.1f, vy * 6 + wx, 83, 4) - 1);
  cloud *= 1 - 0.55f * smoothstep(0.72f, 0.95f, lane);
  return clamp01(0.08f + 1.0f * band * cloud + 0.4f * core * (0.4f + cloud) + 0.12f * cloud);
}

}  // namespace

PaletteImage make_zoom1() {
  PaletteImage out{Image(kW, kH), palette()};
  Image& img = out.image;

  // the sky and the nebula
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float t = nebula(float(x) + 0.5f, float(y) + 0.5f);
      img.at(x, y) = kSky.pick(t * 0.9f, x, y, 0.8f);
    }
  // stars: faint ones everywhere, bright ones with a soft glow and a cross
  for (int i = 0; i < 420; ++i) {
    const int x = int(hash01(i, 0, 13) * kW), y = int(hash01(i, 1, 13) * kH);
    const float b = hash01(i, 2, 13);
    img.at(x, y) = b > 0.7f ? kChrome.pick(0.7f + b * 0.3f) : kSky.pick(0.6f + 0.4f * b);
    if (b > 0.975f) {
      for (int k = 1; k <= 3; ++k) {
        const uint8_t arm = kChrome.pick(0.95f - 0.12f * float(k));
        img.set(x - k, y, arm);
        img.set(x + k, y, arm);
        if (k < 3) {
          img.set(x, y - k, arm);
          img.set(x, y + k, arm);
        }
      }
    }
  }

  // the word: centre lines of a round pen, scaled to fill the width
  const float pen = 5.2f;  // pen radius in pixels across
  const PlacedText word = place_text_centred("ZELKHAMORA", 160, 74, 2.0f, 2.86f, 4.6f, kAspect);
  const PlacedText sub = place_text_centred("PRESENTS", 160, 146, 1.05f, 0.95f, 4.0f, kAspect);
  const float sub_pen = 1.3f;
  float bx0, by0, bx1, by1;
  word.bounds(&bx0, &by0, &bx1, &by1);
  const float top = by0 - pen / kAspect, bottom = by1 + pen / kAspect;

  auto field = [&](float x, float y) { return word.distance(x, y); };
  // the drop shadow, then the dark outline, then the metal
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float ds = field(float(x) + 0.5f - 5, float(y) + 0.5f - 5);
      if (ds < pen + 1.5f) {
        const int i = img.at(x, y);
        if (kSky.holds(i)) img.at(x, y) = uint8_t(kSky.base + (i - kSky.base) * 2 / 5);
      }
      const float dsub = sub.distance(float(x) + 0.5f, float(y) + 0.5f);
      if (dsub < sub_pen + 1.2f) img.at(x, y) = kSky.base;
      if (dsub < sub_pen) {
        const float v = (float(y) + 0.5f - 146) / 14.0f;
        img.at(x, y) = kGold.pick(0.92f - 0.45f * v, x, y, 0.7f);
      }
    }
  for (int y = int(top) - 2; y <= int(bottom) + 2; ++y)
    for (int x = 0; x < kW; ++x) {
      const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
      const float d = field(cx, cy);
      if (d > pen + 1.1f) continue;
      if (d > pen) {
        img.at(x, y) = 0;
        continue;
      }
      // height over the letter: a bevel 2.6 pixels wide rising to a flat face
      auto height = [&](float px, float py) {
        const float e = pen - field(px, py);
        return smoothstep(0.0f, 2.6f, e);
      };
      const float h = height(cx, cy);
      const float gx = height(cx + 0.5f, cy) - height(cx - 0.5f, cy);
      const float gy = (height(cx, cy + 0.5f) - height(cx, cy - 0.5f)) / kAspect;
      const float nx = -gx * 2.2f, ny = -gy * 2.2f, nz = 1;
      const float nl = std::sqrt(nx * nx + ny * ny + nz * nz);
      const float v = (cy - top) / (bottom - top);  // 0 at the top of the word, 1 at its foot
      if (h > 0.97f) {
        // the face: chrome mirroring a sky that darkens up to a bright horizon, then the warm
        // ground below it
        const float horizon = 0.54f + 0.04f * std::sin(cx * 0.035f);
        uint8_t c;
        if (v < horizon) {
          c = kChrome.pick(0.2f + 0.8f * std::pow(v / horizon, 1.5f), x, y, 0.6f);
        } else {
          const float g = (v - horizon) / (1 - horizon);
          c = g < 0.08f ? kGold.pick(0.12f) : kGold.pick(0.22f + 0.7f * std::pow(g, 0.8f), x, y, 0.6f);
        }
        img.at(x, y) = c;
      } else {
        // the bevel: gold lit from the upper left, with a hot edge where it faces the light
        const float lx = -0.55f, ly = -0.65f, lz = 0.52f;
        const float diffuse = (nx * lx + ny * ly + nz * lz) / nl;
        const float specular = std::pow(std::max(0.0f, diffuse), 12.0f);
        const float t = 0.08f + 0.7f * clamp01(diffuse) + 0.35f * specular - 0.12f * v;
        img.at(x, y) = kGold.pick(t, x, y, 0.6f);
      }
    }

  // glints: four-pointed stars on the metal, one of them in the very centre of the picture
  const float glints[][3] = {{151, 88, 9}, {57, 84, 7}, {246, 121, 7}, {108, 119, 5}, {285, 82, 6}};
  for (const auto& g : glints) {
    const float gx = g[0], gy = g[1], r = g[2];
    for (int y = int(gy - r); y <= int(gy + r); ++y)
      for (int x = int(gx - r * 1.5f); x <= int(gx + r * 1.5f); ++x) {
        const float dx = std::fabs(float(x) + 0.5f - gx) / (r * 1.5f),
                    dy = std::fabs(float(y) + 0.5f - gy) * kAspect / r;
        const float star = 1 - (std::sqrt(dx) + std::sqrt(dy));  // > 0 inside the four points
        if (star > 0 && img.inside(x, y)) img.at(x, y) = kChrome.pick(0.8f + star);
      }
  }
  return out;
}

}  // namespace art
