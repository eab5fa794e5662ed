#pragma once
// Small drawing helpers shared by the generators: ramps, ordered dithering, noise and shapes.
// Everything is integer-hashed or plain arithmetic, so every build draws the same pixels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "image.h"

namespace art {

inline float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
inline float mix(float a, float b, float t) { return a + (b - a) * t; }
inline float smoothstep(float e0, float e1, float x) {
  const float t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}

// Ordered-dither threshold of an 8 x 8 Bayer matrix, in [0, 1).
inline float bayer8(int x, int y) {
  static const uint8_t m[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                  {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                  {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                  {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  return (m[y & 7][x & 7] + 0.5f) / 64.0f;
}

inline uint32_t hash32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}
inline uint32_t hash2(int x, int y, uint32_t seed) {
  return hash32(uint32_t(x) * 0x9E3779B1U ^ hash32(uint32_t(y) + seed * 0x85EBCA77U));
}
inline float hash01(int x, int y, uint32_t seed) { return float(hash2(x, y, seed) >> 8) / 16777216.0f; }

// Smooth value noise on a unit lattice, in [0, 1].
inline float value_noise(float x, float y, uint32_t seed) {
  const int ix = int(std::floor(x)), iy = int(std::floor(y));
  const float fx = x - float(ix), fy = y - float(iy);
  const float ux = fx * fx * (3 - 2 * fx), uy = fy * fy * (3 - 2 * fy);
  const float a = hash01(ix, iy, seed), b = hash01(ix + 1, iy, seed);
  const float c = hash01(ix, iy + 1, seed), d = hash01(ix + 1, iy + 1, seed);
  return mix(mix(a, b, ux), mix(c, d, ux), uy);
}
inline float fbm(float x, float y, uint32_t seed, int octaves) {
  float sum = 0, amp = 0.5f, norm = 0;
  for (int o = 0; o < octaves; ++o) {
    sum += amp * value_noise(x, y, seed + uint32_t(o) * 101);
    norm += amp;
    x = x * 2.03f + 17.1f;
    y = y * 2.03f + 5.7f;
    amp *= 0.5f;
  }
  return sum / norm;
}

// A colour ramp in the palette: `count` entries from `base`, interpolated through stops of
// (position 0..1, colour).
struct Stop {
  float at;
  Rgb colour;
};
inline Rgb lerp(Rgb a, Rgb b, float t) {
  return {uint8_t(std::lround(mix(a.r, b.r, t))), uint8_t(std::lround(mix(a.g, b.g, t))),
          uint8_t(std::lround(mix(a.b, b.b, t)))};
}
inline void fill_ramp(Palette& p, int base, int count, std::initializer_list<Stop> stops) {
  for (int i = 0; i < count; ++i) {
    const float t = count > 1 ? float(i) / float(count - 1) : 0;
    const Stop* lo = stops.begin();
    const Stop* hi = stops.begin();
    for (const Stop* s = stops.begin(); s != stops.end(); ++s) {
      if (s->at <= t) lo = s;
      if (s->at >= t) {
        hi = s;
        break;
      }
      hi = s;
    }
    const float span = hi->at - lo->at;
    p[size_t(base + i)] = lerp(lo->colour, hi->colour, span > 0 ? (t - lo->at) / span : 0);
  }
}

// Entry of a ramp for t in [0, 1], dithered by `dither` (0: none, 1: a full step) at (x, y).
struct Ramp {
  int base, count;
  uint8_t pick(float t, int x = 0, int y = 0, float dither = 0) const {
    float v = clamp01(t) * float(count - 1);
    if (dither > 0) v += (bayer8(x, y) - 0.5f) * dither;
    const int i = std::clamp(int(std::lround(v)), 0, count - 1);
    return uint8_t(base + i);
  }
  bool holds(int c) const { return c >= base && c < base + count; }
};

}  // namespace art
