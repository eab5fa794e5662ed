// The zoom's sampling grid against the rule floor((origin + index * scale) / 65,536), and what
// a call leaves on the mode 13h screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "display/zoom.h"
#include "platform/pc.h"

namespace {

using display::zoom_blit;
using display::zoom_grid;
using display::ZoomGrid;

uint32_t rule(uint32_t origin, uint32_t index, uint32_t scale) {
  return uint32_t((uint64_t(origin) + uint64_t(index) * scale) >> 16);
}

TEST(ZoomGrid, EveryScaleSamplesByTheRule) {
  ZoomGrid g;
  for (uint32_t scale = 1; scale <= 65535; ++scale) {
    zoom_grid(scale, g);
    ASSERT_EQ(g.ox, ((20971520u / scale - 320) >> 1) * scale) << scale;
    ASSERT_EQ(g.oy, ((13107200u / scale - 200) >> 1) * scale) << scale;
    for (uint32_t j = 0; j < 320; ++j) ASSERT_EQ(g.column[j], rule(g.ox, j, scale)) << scale;
    for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(g.row_offset[i], 320 * rule(g.oy, i, scale)) << scale;
    // every read lies inside the picture; its last column and row never show
    ASSERT_LE(g.column[319], 318u) << scale;
    ASSERT_LE(g.row_offset[199], 320u * 198) << scale;
  }
}

TEST(ZoomGrid, TellingValues) {
  struct Case {
    uint32_t scale, ox, oy, col_first, col_last, row_first, row_last;
  } cases[] = {
      {16383, 7863840, 4914900, 119, 199, 74, 124},
      {16767, 7796655, 4862430, 118, 200, 74, 125},
      {32768, 5242880, 3276800, 80, 239, 50, 149},
      {49152, 2605056, 1622016, 39, 279, 24, 174},
      {65151, 0, 0, 0, 317, 0, 197},
      {65535, 0, 0, 0, 318, 0, 198},
  };
  ZoomGrid g;
  for (const Case& c : cases) {
    zoom_grid(c.scale, g);
    EXPECT_EQ(g.ox, c.ox) << c.scale;
    EXPECT_EQ(g.oy, c.oy) << c.scale;
    EXPECT_EQ(g.column[0], c.col_first) << c.scale;
    EXPECT_EQ(g.column[319], c.col_last) << c.scale;
    EXPECT_EQ(g.row_offset[0], 320 * c.row_first) << c.scale;
    EXPECT_EQ(g.row_offset[199], 320 * c.row_last) << c.scale;
  }
}

// Scales outside 1..65,535 are held at the nearest one, so that no read leaves the picture.
TEST(ZoomGrid, ScalesOutsideTheRangeStayInsideThePicture) {
  ZoomGrid g, nearest;
  for (uint32_t scale : {0u, 65536u, 100000u, 0xFFFFFFFFu}) {
    zoom_grid(scale, g);
    zoom_grid(scale == 0 ? 1 : 65535, nearest);
    EXPECT_TRUE(std::equal(g.column, g.column + 320, nearest.column)) << scale;
    EXPECT_TRUE(std::equal(g.row_offset, g.row_offset + 200, nearest.row_offset)) << scale;
  }
}

TEST(ZoomGrid, Examples) {
  ZoomGrid g;
  // two times: each picture pixel as a 2 x 2 block
  zoom_grid(32768, g);
  for (int j = 0; j < 320; ++j) ASSERT_EQ(g.column[j], 80 + j / 2);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(g.row_offset[i], uint32_t(320 * (50 + i / 2)));
  // first frame of the intro's zoom: column 119 once, then every column four times
  zoom_grid(16383, g);
  EXPECT_EQ(g.column[0], 119);
  for (int j = 1; j < 320; ++j) ASSERT_EQ(g.column[j], 120 + (j - 1) / 4) << j;
  // last frame: from the corner, with columns and rows 0 and 169 twice
  zoom_grid(65151, g);
  std::vector<int> shown(320, 0), shown_rows(200, 0);
  for (int j = 0; j < 320; ++j) ++shown[g.column[j]];
  for (int i = 0; i < 200; ++i) ++shown_rows[g.row_offset[i] / 320];
  for (int c = 0; c < 320; ++c) EXPECT_EQ(shown[size_t(c)], c == 0 || c == 169 ? 2 : c >= 318 ? 0 : 1) << c;
  for (int r = 0; r < 200; ++r)
    EXPECT_EQ(shown_rows[size_t(r)], r == 0 || r == 169 ? 2 : r >= 198 ? 0 : 1) << r;
}

// The screen holds the sampled picture in all 64,000 bytes, the rest of video memory and
// every port are left alone.
TEST(ZoomBlit, DrawsTheGridAndNothingElse) {
  std::mt19937 rng(77);
  std::vector<uint8_t> picture(64000);
  for (auto& v : picture) v = uint8_t(rng());
  pc::VgaModel& v = pc::vga();
  v = pc::VgaModel{};
  v.set_mode(pc::VideoMode::mode13h);
  std::vector<uint32_t> scales = {1, 2, 16383, 16767, 32768, 49152, 65151, 65535};
  for (int n = 0; n < 12; ++n) scales.push_back(std::uniform_int_distribution<uint32_t>(1, 65535)(rng));
  for (uint32_t scale : scales) {
    for (auto& p : v.planes)
      for (auto& b : p) b = uint8_t(rng());
    const auto before = v.planes;
    pc::bus_log().recording = true;
    pc::bus_log().port_log.clear();
    zoom_blit(picture.data(), scale);
    pc::bus_log().recording = false;
    EXPECT_TRUE(pc::bus_log().port_log.empty());
    const uint32_t ox = ((20971520u / scale - 320) >> 1) * scale;
    const uint32_t oy = ((13107200u / scale - 200) >> 1) * scale;
    for (uint32_t o = 0; o < 65536; ++o) {
      const uint8_t got = pc::read8(pc::kVideoWindow + o);
      if (o < 64000) {
        const uint32_t i = o / 320, j = o % 320;
        ASSERT_EQ(got, picture[320 * rule(oy, i, scale) + rule(ox, j, scale)]) << scale << " " << o;
      } else {
        ASSERT_EQ(got, before[o & 3][o & 0xFFFC]) << scale << " " << o;
      }
    }
    // in chain-4 each address owns one byte of one plane; the bytes no address reaches stay
    for (uint32_t p = 0; p < 4; ++p)
      for (uint32_t o = 0; o < 65536; ++o)
        if ((o & 3) != 0) {
          ASSERT_EQ(v.planes[p][o], before[p][o]);
        }
  }
}

}  // namespace
