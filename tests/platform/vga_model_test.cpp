// The VGA card model on its own: scan-out of both memory layouts and the DAC.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/vga_model.h"

namespace {

// Gives each test a card of its own, so registers, memory and palette never carry over from one to
// another.
std::unique_ptr<pc::VgaModel> card(pc::VideoMode m) {
  auto v = std::make_unique<pc::VgaModel>();
  v->set_mode(m);
  return v;
}

}  // namespace

TEST(VgaModel, Mode13hShowsEachOfItsRowsTwice) {
  auto v = card(pc::VideoMode::mode13h);
  // Neighbouring columns differ by 3 and neighbouring rows by 7, so a picture shifted by a pixel
  // or a row does not match.
  for (uint32_t o = 0; o < 64000; ++o) v->write8(o, uint8_t(o / 320 * 7 + o % 320 * 3));
  std::vector<uint8_t> shown(320 * 400);
  ASSERT_TRUE(v->scan_out_indexes(shown.data()));
  // Mismatches are counted, so a broken picture gives one failure and not up to 128000.
  int wrong = 0;
  for (int line = 0; line < 400; ++line)
    for (int x = 0; x < 320; ++x) wrong += shown[size_t(line * 320 + x)] != uint8_t(line / 2 * 7 + x * 3);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(v->read8(320 * 5 + 17), uint8_t(5 * 7 + 17 * 3));
}

TEST(VgaModel, EverySixBitDacValueShowsAsItsEightBitColour) {
  auto v = card(pc::VideoMode::mode13h);
  // The index is set once; every third data byte moves on to the next entry, so the loop loads 64
  // entries in a row.
  v->port_write(pc::kDacWriteIndex, 0);
  for (int c = 0; c < 64; ++c) {  // entry c = (c, 63 - c, c | 0xC0: the top bits are dropped)
    v->port_write(pc::kDacData, uint8_t(c));
    v->port_write(pc::kDacData, uint8_t(63 - c));
    v->port_write(pc::kDacData, uint8_t(c | 0xC0));
  }
  for (int c = 0; c < 64; ++c) v->write8(uint32_t(c), uint8_t(c));
  std::vector<uint8_t> rgb(320 * 400 * 3);
  std::vector<uint32_t> argb(320 * 400);
  ASSERT_TRUE(v->scan_out_rgb(rgb.data()));
  ASSERT_TRUE(v->scan_out_argb(argb.data()));
  for (int c = 0; c < 64; ++c) {
    // The top two bits are repeated at the bottom so that 63 reaches 255 and not 252. For c = 32,
    // e is 130 and f is 125, which makes the ARGB pixel 0xFF827D82.
    const uint8_t e = uint8_t((c << 2) | (c >> 4)), f = uint8_t(((63 - c) << 2) | ((63 - c) >> 4));
    // Both lines show memory row 0, as mode 13h doubles its rows.
    for (int line : {0, 1}) {
      const uint8_t* p = &rgb[size_t((line * 320 + c) * 3)];
      EXPECT_EQ(p[0], e) << c;
      EXPECT_EQ(p[1], f) << c;
      EXPECT_EQ(p[2], e) << c;
      EXPECT_EQ(argb[size_t(line * 320 + c)], 0xFF000000u | uint32_t(e) << 16 | uint32_t(f) << 8 | e) << c;
    }
  }
  EXPECT_EQ(pc::dac_to_8bit(0), 0);
  EXPECT_EQ(pc::dac_to_8bit(63), 255);
}

TEST(VgaModel, DacWriteIndexSelectsAnEntryAndAdvancesThroughItsComponents) {
  auto v = card(pc::VideoMode::mode13h);
  v->port_write(pc::kDacWriteIndex, 255);
  for (uint8_t b : std::initializer_list<uint8_t>{1, 2, 3, 4, 5, 6})
    v->port_write(pc::kDacData, b);  // entry 255, then wraps to 0
  // Entry n starts at dac[3 * n], so entry 255 is at 765 to 767.
  EXPECT_EQ(v->dac[765], 1);
  EXPECT_EQ(v->dac[767], 3);
  EXPECT_EQ(v->dac[0], 4);
  EXPECT_EQ(v->dac[2], 6);
}

TEST(VgaModel, PlanarScanOutTakesFourPlanesABytePerFourPixelsAndWrapsAt64K) {
  auto v = card(pc::VideoMode::mode13h);
  // the unchained registers
  const uint8_t crtc[][2] = {{0x09, 0x40}, {0x14, 0x00}, {0x17, 0xE3}};
  for (const auto& r : crtc) {
    v->port_write(pc::kCrtcIndex, r[0]);
    v->port_write(pc::kCrtcData, r[1]);
  }
  v->port_write(pc::kSeqIndex, 0x04);
  v->port_write(pc::kSeqData, 0x06);
  // The plane writes below mean nothing while the card is still chained, so the test stops here if
  // it is.
  ASSERT_FALSE(v->chain4());
  for (uint8_t plane = 0; plane < 4; ++plane) {
    v->port_write(pc::kSeqIndex, 0x02);
    // The mask lets through one plane at a time, so the same 64K of offsets is filled four times
    // with different bytes.
    v->port_write(pc::kSeqData, uint8_t(1 << plane));
    // o * 4 + plane alone repeats every 64 offsets; adding o >> 8 tells distant parts of the
    // memory apart.
    for (uint32_t o = 0; o < 0x10000; ++o) v->write8(o, uint8_t(o * 4 + plane + (o >> 8)));
  }
  v->port_write(pc::kCrtcIndex, 0x0C);
  v->port_write(pc::kCrtcData, 0xFF);
  v->port_write(pc::kCrtcIndex, 0x0D);
  v->port_write(pc::kCrtcData, 0xD8);  // start 0xFFD8: 40 bytes before the end
  // The registers read back at once, although scan-out keeps using the address latched earlier.
  EXPECT_EQ(v->start_address(), 0xFFD8);
  std::vector<uint8_t> shown(320 * 400);
  ASSERT_TRUE(v->scan_out_indexes(shown.data()));
  // Offset 0 of plane 0 holds 0, whereas offset 0xFFD8 holds 95, so this pixel tells the two start
  // addresses apart.
  EXPECT_EQ(shown[0], 0);  // latched at power-on: 0 until the next retrace
  v->latch();
  ASSERT_TRUE(v->scan_out_indexes(shown.data()));
  int wrong = 0;
  for (int line = 0; line < 400; ++line)
    for (int x = 0; x < 320; ++x) {
      const uint32_t o = (0xFFD8u + uint32_t(line) * 80 + uint32_t(x / 4)) & 0xFFFF;
      wrong += shown[size_t(line * 320 + x)] != uint8_t(o * 4 + uint32_t(x % 4) + (o >> 8));
    }
  EXPECT_EQ(wrong, 0);
}

// Scan-out reports failure by its return value, so a caller has to check it before using the
// buffer.
TEST(VgaModel, TextModeShowsNoPicture) {
  auto v = card(pc::VideoMode::text);
  std::vector<uint8_t> rgb(320 * 400 * 3);
  EXPECT_FALSE(v->scan_out_rgb(rgb.data()));
}
