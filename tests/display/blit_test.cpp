// The three planar blitters, watched through the VGA model's planes and its port log.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "display/blit.h"
#include "display/video.h"
#include "platform/pc.h"

namespace {

using display::blit_block;
using display::blit_sprite;
using display::copy_to_planar;
using display::make_sprite_rect;
using display::page_base;
using display::SpriteRect;

using Planes = std::array<std::array<uint8_t, 65536>, 4>;
const std::vector<uint8_t> kEveryPlane = {1, 2, 4, 8};  // Map Mask writes of a whole-plane pass

class Blit : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::VgaModel& v = pc::vga();
    v = pc::VgaModel{};
    v.set_mode(pc::VideoMode::mode13h);
    v.seq[4] = 0x06;  // planar access, as after entering the unchained mode
    pc::bus_log() = pc::BusLog{};
    pc::bus_log().recording = true;
  }
  void TearDown() override { pc::bus_log().recording = false; }

  static uint8_t pixel(int page, int x, int y) {
    return pc::vga().planes[size_t(x & 3)][size_t(page * 0x8000 + 80 * y + x / 4)];
  }
  static void fill_planes(std::mt19937& rng) {
    for (auto& p : pc::vga().planes)
      for (auto& b : p) b = uint8_t(rng());
  }
  // Map Mask data writes, in order.
  static std::vector<uint8_t> mask_writes() {
    std::vector<uint8_t> masks;
    for (const pc::PortAccess& a : pc::bus_log().port_log)
      if (a.write && a.port == pc::kSeqData) masks.push_back(a.value);
    return masks;
  }
};

TEST_F(Blit, RectanglePacking) {
  EXPECT_EQ(make_sprite_rect(-350, 292, 350, 8), (SpriteRect{0xFEA2015Eu, 0x01240008u}));
  const SpriteRect r = make_sprite_rect(-32768, 32767, 65535, 0);
  EXPECT_EQ(display::rect_x(r), -32768);
  EXPECT_EQ(display::rect_y(r), 32767);
  EXPECT_EQ(display::rect_width(r), 65535);
  EXPECT_EQ(display::rect_height(r), 0);
}

// Calls that leave nothing on the page touch neither memory nor a port.
TEST_F(Blit, NothingDrawnWritesNothing) {
  const std::vector<uint8_t> src(400 * 500, 7);
  const SpriteRect cases[] = {
      make_sprite_rect(0, 0, 0, 0),      make_sprite_rect(-350, 292, 350, 8),
      make_sprite_rect(320, 10, 20, 20), make_sprite_rect(10, 400, 20, 20),
      make_sprite_rect(10, -20, 20, 20), make_sprite_rect(10, 10, 0, 20),
      make_sprite_rect(10, 10, 20, 0),
  };
  const Planes before = pc::vga().planes;
  for (const SpriteRect& r : cases) {
    blit_sprite(src.data(), page_base[0], r);
    blit_block(src.data(), page_base[1], r);
  }
  copy_to_planar(src.data(), page_base[0], 0);
  EXPECT_TRUE(pc::bus_log().port_log.empty());
  EXPECT_TRUE(pc::vga().planes == before);
}

// A sprite whose pixel (c, r) is 1 + (c + 7r) % 255, never transparent: every page pixel tells
// which sprite pixel landed there.
std::vector<uint8_t> numbered_sprite(int w, int h) {
  std::vector<uint8_t> s(size_t(w) * size_t(h));
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) s[size_t(r * w + c)] = uint8_t(1 + (c + 7 * r) % 255);
  return s;
}

TEST_F(Blit, SpriteCutAtTheLeftEdge) {
  struct Case {
    int x, first_column, page_columns;
  } cases[] = {{-348, 348, 2}, {-18, 18, 320}, {-1, 1, 320}, {315, 0, 5}};
  for (const Case& c : cases) {
    SetUp();
    const std::vector<uint8_t> s = numbered_sprite(350, 8);
    blit_sprite(s.data(), page_base[1], make_sprite_rect(c.x, 292, 350, 8));
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 320; ++x) {
        const bool inside =
            y >= 292 && y < 300 && x < c.page_columns + (c.x > 0 ? c.x : 0) && x >= (c.x > 0 ? c.x : 0);
        const int sc = c.x > 0 ? x - c.x : x + c.first_column;
        ASSERT_EQ(pixel(1, x, y), inside ? s[size_t((y - 292) * 350 + sc)] : 0)
            << "x=" << c.x << " at " << x << "," << y;
      }
    // one Map Mask write per column, ending at the plane of the last one
    const std::vector<uint8_t> masks = mask_writes();
    ASSERT_EQ(int(masks.size()), c.page_columns) << c.x;
    EXPECT_EQ(masks.back(), 1 << ((c.x > 0 ? c.x + c.page_columns - 1 : c.page_columns - 1) & 3));
  }
}

TEST_F(Blit, TallSpriteShowsItsMiddleRows) {
  const std::vector<uint8_t> s = numbered_sprite(3, 450);
  blit_sprite(s.data(), page_base[0], make_sprite_rect(100, -25, 3, 450));
  for (int y = 0; y < 400; ++y)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(pixel(0, 100 + c, y), s[size_t((y + 25) * 3 + c)]);
}

TEST_F(Blit, SpriteZeroShowsThePage) {
  std::mt19937 rng(5);
  fill_planes(rng);
  const Planes before = pc::vga().planes;
  std::vector<uint8_t> s(17 * 5, 0);
  s[3] = 9;  // one opaque pixel at sprite (3, 0)
  blit_sprite(s.data(), page_base[0], make_sprite_rect(40, 50, 17, 5));
  Planes expected = before;
  expected[3][80 * 50 + 10] = 9;
  EXPECT_TRUE(pc::vga().planes == expected);
}

// A 320-wide background with a distinct value in each of its first 256 pixels of a row.
std::vector<uint8_t> striped_background(int rows) {
  std::vector<uint8_t> b(size_t(320 * rows));
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(1 + (i % 320) % 251 + i / 320 % 3);
  return b;
}

TEST_F(Blit, BlockWidensToSixteenPixelGroups) {
  struct Case {
    int x, y, w, h;
    std::vector<std::pair<int, int>> spans;  // linear page pixels [from, to) restored
  } cases[] = {
      {5, 10, 2, 3, {{3200, 3232}, {3520, 3552}, {3840, 3872}}},
      // the right edge: the widened span runs on into columns 0..15 of the row below
      {304, 20, 16, 1, {{6704, 6736}}},
      {300, 20, 20, 1, {{6688, 6736}}},
      {0, 0, 320, 1, {{0, 336}}},
      // behind row 399 the overflow lands in the gap after the page
      {310, 399, 10, 1, {{127984, 128016}}},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::vector<uint8_t> bg = striped_background(401);
    blit_block(bg.data(), page_base[0], make_sprite_rect(c.x, c.y, c.w, c.h));
    std::vector<bool> restored(128016, false);
    for (auto [from, to] : c.spans)
      for (int l = from; l < to; ++l) restored[size_t(l)] = true;
    for (int l = 0; l < 128016 + 64; ++l) {
      const uint8_t got = pc::vga().planes[size_t(l & 3)][size_t(l >> 2)];
      const bool r = l < 128016 && restored[size_t(l)];
      ASSERT_EQ(got, r ? bg[size_t(l)] : 0) << "case x=" << c.x << " y=" << c.y << " pixel " << l;
    }
    EXPECT_EQ(mask_writes(), kEveryPlane);
  }
}

TEST_F(Blit, CopyFillsWholeRows) {
  const std::vector<uint8_t> footer = striped_background(100);
  copy_to_planar(footer.data(), page_base[1] + 24000, 32000);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 320; ++x)
      ASSERT_EQ(pixel(1, x, y), y >= 300 ? footer[size_t((y - 300) * 320 + x)] : 0) << x << "," << y;
  for (int p = 0; p < 4; ++p)
    for (int o = 0; o < 0x8000; ++o) ASSERT_EQ(pc::vga().planes[size_t(p)][size_t(o)], 0);
  EXPECT_EQ(mask_writes(), kEveryPlane);
  EXPECT_EQ(pc::bus_log().port_log.front().port, pc::kSeqIndex);
  EXPECT_EQ(pc::bus_log().port_log.front().value, 0x02);
  EXPECT_EQ(pc::bus_log().port_log.size(), 5u);
}

// Random rectangles in and around the page against a per-pixel reference.
TEST_F(Blit, AgreesWithPerPixelReference) {
  std::mt19937 rng(1234);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<uint8_t> bg = [&] {
    std::vector<uint8_t> b(320 * 401);
    for (auto& v : b) v = uint8_t(rng());
    return b;
  }();
  fill_planes(rng);
  const Planes noise = pc::vga().planes;
  for (int n = 0; n < 300; ++n) {
    SetUp();
    pc::vga().planes = noise;
    const int page = uniform(0, 1);
    const int x = uniform(-420, 400), y = uniform(-480, 480);
    const int w = uniform(0, 400), h = uniform(0, 480);
    const SpriteRect r = make_sprite_rect(x, y, w, h);
    const int x0 = std::max(x, 0), x1 = std::min(x + w, 320);
    const int y0 = std::max(y, 0), y1 = std::min(y + h, 400);
    const bool visible = x0 < x1 && y0 < y1;
    const uint32_t page_offset = uint32_t(page) * 0x8000;

    // sprite: every opaque pixel inside the page, nothing else
    std::vector<uint8_t> sprite(size_t(w) * size_t(h));
    for (auto& v : sprite) v = uniform(0, 2) == 0 ? 0 : uint8_t(rng());
    Planes expected = pc::vga().planes;
    for (int py = y0; py < y1; ++py)
      for (int px = x0; px < x1; ++px) {
        const uint8_t v = sprite[size_t((py - y) * w + (px - x))];
        if (v) expected[size_t(px & 3)][page_offset + 80 * uint32_t(py) + uint32_t(px / 4)] = v;
      }
    pc::bus_log().port_log.clear();
    blit_sprite(sprite.data(), page_base[size_t(page)], r);
    ASSERT_TRUE(pc::vga().planes == expected) << "sprite " << x << "," << y << " " << w << "x" << h;
    std::vector<uint8_t> masks = mask_writes();
    ASSERT_EQ(masks.size(), visible ? size_t(x1 - x0) : 0u);
    if (visible) {
      ASSERT_EQ(masks.back(), 1 << ((x1 - 1) & 3));
    }

    // block: each row's span from the 16-pixel group at or left of x0, followed linearly
    if (visible) {
      const int xs = x0 & ~15, groups = (x1 - x0 + 30) / 16;
      for (int py = y0; py < y1; ++py)
        for (int l = 320 * py + xs; l < 320 * py + xs + 16 * groups; ++l)
          expected[size_t(l & 3)][page_offset + uint32_t(l >> 2)] = bg[size_t(l)];
    }
    pc::bus_log().port_log.clear();
    blit_block(bg.data(), page_base[size_t(page)], r);
    ASSERT_TRUE(pc::vga().planes == expected) << "block " << x << "," << y << " " << w << "x" << h;
    masks = mask_writes();
    ASSERT_EQ(masks, visible ? kEveryPlane : std::vector<uint8_t>());
  }
}

}  // namespace

namespace {

// The blitters' 32-bit stores are four byte stores in address order, in every mode and Map
// Mask, at the window's end too (where they wrap to its start).
TEST(WindowStores, WordStoreIsFourByteStores) {
  std::mt19937 rng(99);
  for (bool chain4 : {false, true})
    for (uint8_t mask = 0; mask < 16; ++mask) {
      pc::VgaModel& v = pc::vga();
      v = pc::VgaModel{};
      v.set_mode(pc::VideoMode::mode13h);
      v.seq[4] = chain4 ? 0x0E : 0x06;
      v.seq[2] = mask;
      pc::VgaModel bytewise = v;
      for (int n = 0; n < 2000; ++n) {
        const uint32_t o = n < 8 ? 0xFFF8 + uint32_t(n) : rng() & 0xFFFF;
        const uint32_t value = uint32_t(rng());
        pc::write32(pc::kVideoWindow + o, value);
        for (uint32_t i = 0; i < 4; ++i) bytewise.write8((o + i) & 0xFFFF, uint8_t(value >> (8 * i)));
      }
      ASSERT_TRUE(v.planes == bytewise.planes) << "chain-4 " << chain4 << " mask " << int(mask);
    }
}

}  // namespace
