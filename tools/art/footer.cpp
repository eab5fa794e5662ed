// The footer: a night over a lake. A sky from deep blue to a warm glow at the horizon, the moon
// with its halo, stars, hazy hills, a small town with lit windows, and the lake mirroring it all.
#include <cmath>

#include "menu_palette.h"
#include "pictures.h"

namespace art {
namespace {

using namespace menu;

constexpr int kW = 320, kH = 100;
constexpr int kHorizon = 78;      // the water line
constexpr float kAspect = 1.67f;  // a pixel of the 320 x 400 screen is this much wider than tall
constexpr float kMoonX = 252, kMoonY = 22, kMoonR = 11;  // radius in pixels across

float moon_distance(float x, float y) {  // in pixels across, on screen
  return std::hypot(x - kMoonX, (y - kMoonY) / kAspect);
}

// Sky brightness 0..1 at (x, y): the zenith at the top, the glow near the horizon and the moon.
float sky_level(float x, float y) {
  const float h = clamp01(y / kHorizon);
  float t = 0.92f * std::pow(h, 1.25f);
  // the glow of the horizon is warmest to the left, under the town
  t += 0.2f * std::pow(h, 3.0f) * std::exp(-((x - 120) * (x - 120)) / (2 * 100.0f * 100.0f));
  return clamp01(t);
}

float ridge_far(int x) {
  return float(58 + 9 * fbm(float(x) / 60.0f, 0.5f, 11, 4) -
               14 * std::exp(-std::pow(float(x - 196) / 34.0f, 2)) -
               6 * std::exp(-std::pow(float(x - 300) / 30.0f, 2)));
}
float ridge_mid(int x) { return 68 + 7 * fbm(float(x) / 40.0f, 3.5f, 23, 3); }

// The town: buildings standing on the shore between x 8 and 200.
struct Building {
  int x0, x1, top;
  int roof;  // 0 flat, 1 dome, 2 spire, 3 pitched
};

std::vector<Building> town() {
  std::vector<Building> b;
  int x = 6;
  uint32_t n = 0;
  while (x < 205) {
    const float r1 = hash01(int(n), 1, 77), r2 = hash01(int(n), 2, 77), r3 = hash01(int(n), 3, 77);
    const int w = 7 + int(r1 * 13);
    // taller in the middle of the town
    const float centre = float(std::exp(-std::pow(float(x - 100) / 70.0f, 2)));
    const int height = 8 + int(r2 * 10 + centre * 16);
    int roof = r3 < 0.18f ? 1 : r3 < 0.3f ? 2 : r3 < 0.5f ? 3 : 0;
    b.push_back({x, x + w, kHorizon - height, roof});
    x += w + (r3 > 0.85f ? 2 : 0);
    ++n;
  }
  // the tower and the dome that give the town its outline
  b.push_back({96, 103, kHorizon - 46, 2});
  b.push_back({136, 154, kHorizon - 28, 1});
  return b;
}

bool in_building(const Building& b, int x, int y) {
  if (x < b.x0 || x >= b.x1 || y >= kHorizon) return false;
  if (y >= b.top) return true;
  const float cx = float(b.x0 + b.x1 - 1) / 2.0f, half = float(b.x1 - b.x0) / 2.0f;
  switch (b.roof) {
    case 1: {  // a dome, round on screen
      const float dx = (float(x) + 0.5f - (cx + 0.5f)) / half,
                  dy = (float(b.top - y) - 0.5f) / (half * kAspect);
      return dx * dx + dy * dy <= 1;
    }
    case 2: {  // a spire, three times as tall as wide
      const float rise = float(b.top - y) / (half * 3.0f * kAspect);
      return std::fabs(float(x) + 0.5f - (cx + 0.5f)) <= half * (1 - rise) * 0.7f + 0.5f && rise < 1;
    }
    case 3: {  // a pitched roof
      const float rise = float(b.top - y) / (half * 0.8f * kAspect);
      return std::fabs(float(x) + 0.5f - (cx + 0.5f)) <= half * (1 - rise) && rise < 1;
    }
    default: return false;
  }
}

}  // namespace

Image make_footer() {
  Image img(kW, kH);
  const std::vector<Building> buildings = town();

  // the sky, with the moon's halo dithered in at its edge
  for (int y = 0; y < kHorizon; ++y)
    for (int x = 0; x < kW; ++x) {
      const float d = moon_distance(float(x) + 0.5f, float(y) + 0.5f);
      uint8_t c = kSky.pick(sky_level(float(x), float(y)));
      const float halo = 1 - smoothstep(kMoonR, kMoonR * 3.6f, d);
      const float glow = halo * halo * 0.62f * float(kMoon.count - 1) + bayer8(x, y) - 0.5f;
      if (glow >= 0.5f) c = uint8_t(kMoon.base + std::min(int(glow + 0.5f), kMoon.count - 1));
      if (d <= kMoonR) {  // the face, lit from the left, with two soft seas
        float t = 0.92f + 0.08f * (kMoonX - float(x)) / kMoonR;
        const float sea1 = std::hypot(float(x) - (kMoonX + 3), (float(y) - (kMoonY - 5)) / kAspect);
        const float sea2 = std::hypot(float(x) - (kMoonX - 4), (float(y) - (kMoonY + 6)) / kAspect);
        if (sea1 < 3.5f || sea2 < 2.5f) t -= 0.16f;
        if (d > kMoonR - 1) t -= 0.1f;
        c = kMoon.pick(t);
      }
      img.at(x, y) = c;
    }

  // stars: more of them high up, none in the halo
  for (int i = 0; i < 260; ++i) {
    const int x = int(hash01(i, 0, 5) * kW);
    const int y = int(std::pow(hash01(i, 1, 5), 1.7f) * (kHorizon - 16));
    if (moon_distance(float(x), float(y)) < kMoonR * 3.4f) continue;
    const float b = hash01(i, 2, 5);
    const int tint = b > 0.93f ? 0 : 1 + int(hash01(i, 3, 5) * 5);
    img.at(x, y) = uint8_t(kStars.base + tint);
    if (b > 0.95f && x > 1 && x < kW - 2 && y > 1) {  // a bright one with a small cross
      img.at(x - 1, y) = img.at(x + 1, y) = uint8_t(kStars.base + 3);
      img.at(x, y - 1) = img.at(x, y + 1) = uint8_t(kStars.base + 3);
    }
  }

  // hills: far and hazy, nearer and darker
  for (int x = 0; x < kW; ++x) {
    const float rf = ridge_far(x), rm = ridge_mid(x);
    for (int y = int(rf); y < kHorizon; ++y)
      img.at(x, y) = kLand.pick(0.06f + 0.16f * clamp01((float(y) - rf) / 22.0f), x, y, 0.0f);
    for (int y = int(rm); y < kHorizon; ++y) img.at(x, y) = kLand.pick(0.45f);
  }

  // the town, with its windows
  for (const Building& b : buildings)
    for (int y = b.top - 40; y < kHorizon; ++y)
      for (int x = b.x0; x < b.x1; ++x)
        if (y >= 0 && in_building(b, x, y)) img.at(x, y) = kLand.pick(0.93f);
  for (size_t i = 0; i < buildings.size(); ++i) {
    const Building& b = buildings[i];
    for (int y = b.top + 3; y < kHorizon - 3; y += 4)
      for (int x = b.x0 + 2; x < b.x1 - 2; x += 3) {
        if (hash01(x, y, 99 + uint32_t(i)) > 0.28f) continue;
        const uint8_t lit = kLights.pick(0.45f + 0.5f * hash01(x, y, 7));
        img.at(x, y) = lit;
        img.at(x, y + 1) = lit;
      }
  }

  // the lake: the sky and the town mirrored, darker, broken into ripples
  for (int y = kHorizon; y < kH; ++y) {
    const int depth = y - kHorizon;
    for (int x = 0; x < kW; ++x) {
      const int shift = int(std::lround(2.0f * std::sin(float(y) * 1.7f + float(x) * 0.05f)));
      const int sx = std::clamp(x + shift, 0, kW - 1);
      const int sy = std::clamp(kHorizon - 1 - depth * 2, 0, kHorizon - 1);
      const uint8_t above = img.at(sx, sy);
      uint8_t c;
      if (kSky.holds(above) || kStars.holds(above))
        c = kSky.pick(sky_level(float(sx), float(sy)) * 0.75f);
      else if (kLights.holds(above))
        c = kLights.pick(0.15f);
      else if (kMoon.holds(above))
        c = kMoon.pick(0.25f);
      else
        c = kLand.pick(0.8f);
      img.at(x, y) = c;
    }
    // the moon's path on the water: short bright streaks
    const float spread = 5 + float(depth) * 0.9f;
    for (int x = int(kMoonX - spread); x <= int(kMoonX + spread); ++x)
      if (x >= 0 && x < kW && hash01(x / 3, y, 41) > 0.35f + 0.5f * std::fabs(float(x) - kMoonX) / spread)
        img.at(x, y) = kMoon.pick(0.8f - float(depth) * 0.02f);
  }
  // the near shore, in black, along the bottom left
  for (int x = 0; x < kW; ++x) {
    const float shore = 92 + 6 * fbm(float(x) / 25.0f, 9.5f, 31, 3) + 0.0004f * float(x - 40) * float(x - 40);
    for (int y = int(shore); y < kH; ++y) img.at(x, y) = kLand.pick(1.0f);
  }
  return img;
}

}  // namespace art
