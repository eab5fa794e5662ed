// The 16.16 fade arithmetic for every pair of start and target components.
#include <gtest/gtest.h>

#include <cstdint>

#include "display/palette.h"

namespace {

using display::FadeRamp;
using display::Palette;

// All 65,536 (S, T) pairs in ramps of 768 components: pair n = 256 * S + T.
template <typename Check>
void for_all_pairs(int frames, Check check) {
  int32_t current[768], step[768];
  for (int first = 0; first < 65536; first += 768) {
    Palette from{}, to{};
    for (int i = 0; i < 768; ++i) {
      const int n = (first + i) & 0xFFFF;
      from[size_t(i)] = uint8_t(n >> 8);
      to[size_t(i)] = uint8_t(n);
    }
    FadeRamp ramp{0, 0, current, step};
    display::fade_ramp_init(ramp, from, to, 0, 768, frames);
    for (int i = 0; i < 768; ++i) check(from[size_t(i)], to[size_t(i)], current[i], step[i]);
  }
}

TEST(FadeArithmetic, LastFrameWritesTheTargetForEveryPair) {
  for (int frames : {1, 2, 3, 25, 28, 100, 128, 400, 1000, 32767, 32768}) {
    for_all_pairs(frames, [&](int s, int t, int32_t current, int32_t step) {
      ASSERT_EQ(current, s * 65536);
      const int64_t last = int64_t(current) + int64_t(frames) * step;
      ASSERT_GE(last, 0) << s << "->" << t << " over " << frames;
      ASSERT_LE(last, INT32_MAX);
      ASSERT_EQ((last >> 18) & 255, t >> 2) << s << "->" << t << " over " << frames;
    });
  }
}

// Every frame on the way lies between the two ends (so the DAC never overshoots), and a fade
// between equal components writes the same value in every frame.
TEST(FadeArithmetic, EveryFrameStaysBetweenTheEnds) {
  for (int frames : {25, 28, 100}) {
    for_all_pairs(frames, [&](int s, int t, int32_t current, int32_t step) {
      const int lo = std::min(s, t) >> 2, hi = std::max(s, t) >> 2;
      int32_t v = current;
      for (int k = 0; k < frames; ++k) {
        v += step;
        const int written = (v >> 18) & 255;
        ASSERT_TRUE(written >= lo && written <= hi) << s << "->" << t << " frame " << k;
      }
    });
  }
}

}  // namespace
