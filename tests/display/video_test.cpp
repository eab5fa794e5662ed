// Modes, pages, the start address and the retrace wait, on the simulated PC.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "display/video.h"
#include "platform/retrace_clock.h"
#include "sim_fixture.h"

using simtest::SimPc;

namespace {

// Records only while op runs, so mode sets and drawing done around the call stay out of the
// result. The list is returned as a copy, and it would hold port reads as well as writes. op is a
// plain function pointer, so a lambda passed here must capture nothing.
std::vector<pc::PortAccess> writes_of(void (*op)()) {
  pc::bus_log().port_log.clear();
  pc::bus_log().recording = true;
  op();
  pc::bus_log().recording = false;
  return pc::bus_log().port_log;
}

// Each expected pair is port, then value. Length and order both count, and a read anywhere in the
// log makes the comparison fail.
bool same(const std::vector<pc::PortAccess>& a, const std::vector<std::pair<uint16_t, uint8_t>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i].write || a[i].port != b[i].first || a[i].value != b[i].second) return false;
  return true;
}

// Both pages of the unchained mode, each of its 400 rows holding a value of its own in every
// plane: page 0 row r = r % 200 + 1, page 1 row r = r % 50 + 201.
void unchained_with_marked_pages() {
  display::set_video_mode(display::kMode13h);
  display::enter_unchained_mode();
  // Clearing before marking leaves zero in the bytes behind row 399 of each page, which no mark
  // can equal.
  display::clear_video_memory();
  // With the four planes enabled, one byte write marks four neighbouring pixels, so 80 writes fill
  // a row of 320.
  for (int page = 0; page < 2; ++page)
    for (uint32_t r = 0; r < 400; ++r)
      for (uint32_t b = 0; b < 80; ++b)
        pc::write8(display::page_base[size_t(page)] + 80 * r + b, uint8_t(page ? r % 50 + 201 : r % 200 + 1));
}

// Must stay in step with the formula in unchained_with_marked_pages. Page 0 gives 1..200 and page
// 1 gives 201..250, so the ranges do not overlap and neither contains 0. Row 399, for example, is
// 200 on page 0 and 250 on page 1.
uint8_t row_mark(int page, int r) { return uint8_t(page ? r % 50 + 201 : r % 200 + 1); }

// The page now on screen (0 or 1) from the scan-out, -1 when it is neither.
int page_on_screen() {
  static std::vector<uint8_t> shown(320 * 400);
  if (!pc::vga().scan_out_indexes(shown.data())) return -1;
  for (int page = 0; page < 2; ++page) {
    bool all = true;
    // Samples one pixel in every seventh line, 0 to 399 inclusive, since 399 = 57 * 7. A picture
    // shifted by a few rows therefore matches neither page.
    for (int line = 0; line < 400 && all; line += 7)
      all = shown[size_t(line * 320 + 5)] == row_mark(page, line);
    if (all) return page;
  }
  return -1;
}

}  // namespace

TEST_F(SimPc, WaitRetraceReturnsAtTheStartOfTheNextRetraceNeverInsideOne) {
  const uint64_t r1 = pc::retrace_start_us(1), r2 = pc::retrace_start_us(2), r3 = pc::retrace_start_us(3);
  const struct {
    uint64_t called_at_us, returns_at_us;
  } cases[] = {
      {0, r1},
      {r1 - 1, r1},
      {r1, r2},       // a retrace that has just begun is let to finish
      {r1 + 10, r2},  // in mid-retrace
      {r1 + pc::kRetraceLengthUs - 1, r2},
      {r1 + pc::kRetraceLengthUs, r2},  // just after one
      {r2 + 30, r3},
  };
  for (const auto& c : cases) {
    // A case can start earlier than the previous one returned (r1 - 1 after r1), so each begins on
    // a freshly booted machine.
    boot();
    host().advance_to(c.called_at_us);
    display::wait_retrace();
    EXPECT_EQ(pc::time_us(), c.returns_at_us) << "called at " << c.called_at_us;
  }
  // calls in a row: consecutive retraces, and interrupts masked only inside the wait
  static std::vector<char> mask_calls;
  mask_calls.clear();
  // The lambdas capture nothing, so the list they append to has to be static; it is cleared first
  // because a static outlives the test run.
  pc::set_mask_hooks([] { mask_calls.push_back('d'); }, [] { mask_calls.push_back('e'); });
  const uint64_t n = host().retraces();
  for (uint64_t k = 1; k <= 5; ++k) {
    display::wait_retrace();
    EXPECT_EQ(pc::time_us(), pc::retrace_start_us(n + k));
    EXPECT_EQ(host().retraces(), n + k);
  }
  pc::set_mask_hooks(nullptr, nullptr);
  // The literal holds six "de" pairs and + 2 skips the first, leaving five: one masking and one
  // unmasking for each wait, without nesting.
  EXPECT_EQ(std::string(mask_calls.begin(), mask_calls.end()), "dededededede" + 2);  // five waits
}

TEST_F(SimPc, ShowPageWritesStartAddressLowThenHigh) {
  // clang-format off
  const struct {
    void (*op)();
    std::vector<std::pair<uint16_t, uint8_t>> writes;
  } cases[] = {
      {[] { display::show_page(1); }, {{0x3D4, 0x0D}, {0x3D5, 0x00}, {0x3D4, 0x0C}, {0x3D5, 0x80}}},
      {[] { display::show_page(0); }, {{0x3D4, 0x0D}, {0x3D5, 0x00}, {0x3D4, 0x0C}, {0x3D5, 0x00}}},
      {[] { display::set_display_start(31920); }, {{0x3D4, 0x0D}, {0x3D5, 0xB0}, {0x3D4, 0x0C}, {0x3D5, 0x7C}}},
      {[] { display::select_planes(0x05); }, {{0x3C4, 0x02}, {0x3C5, 0x05}}},
      {[] { display::enter_unchained_mode(); },
       {{0x3D4, 0x09}, {0x3D5, 0x40}, {0x3D4, 0x14}, {0x3D5, 0x00}, {0x3D4, 0x17}, {0x3D5, 0xE3}, {0x3C4, 0x04},
        {0x3C5, 0x06}}},
  };
  // clang-format on
  display::set_video_mode(display::kMode13h);
  // The mode is set before recording starts. A value such as 31920 = 0x7CB0 is split into 0xB0 for
  // index 0x0D and 0x7C for index 0x0C.
  for (const auto& c : cases) {
    const auto w = writes_of(c.op);
    EXPECT_TRUE(same(w, c.writes)) << "case " << (&c - cases);
  }
}

TEST_F(SimPc, UnchainedModeAfterTheClearHasEveryByteOfEveryPlaneZero) {
  display::set_video_mode(display::kMode13h);
  for (uint32_t o = 0; o < 64000; ++o) pc::write8(pc::kVideoWindow + o, 0xA5);
  // Writes straight into the model's planes, bypassing the window and Map Mask, so that the clear
  // has nonzero bytes to remove right up to the end of each 64 KB plane.
  for (auto& plane : pc::vga().planes)  // and whatever lies beyond the mode 13h screen
    for (uint32_t o = 64000; o < 0x10000; ++o) plane[o] = 0x5A;
  display::enter_unchained_mode();
  EXPECT_EQ(pc::vga().map_mask(), 0x0F);  // left as the mode set made it
  display::clear_video_memory();
  uint64_t nonzero = 0;
  for (const auto& plane : pc::vga().planes)
    for (uint8_t b : plane) nonzero += b != 0;
  EXPECT_EQ(nonzero, 0u);
}

TEST_F(SimPc, StartAddress240ShowsPageZeroFromRowThreeThenTheGap) {
  unchained_with_marked_pages();
  // A row takes 80 addresses, so 240 is row 3. The new start shows only once a retrace has passed,
  // hence the wait before the scan-out.
  display::set_display_start(240);
  display::wait_retrace();
  std::vector<uint8_t> shown(320 * 400);
  ASSERT_TRUE(pc::vga().scan_out_indexes(shown.data()));
  int wrong = 0;
  for (int line = 0; line < 400; ++line)
    for (int x = 0; x < 320; ++x) {
      const uint8_t want = line < 397 ? row_mark(0, line + 3) : 0;  // rows 400..402: the gap
      wrong += shown[size_t(line * 320 + x)] != want;
    }
  EXPECT_EQ(wrong, 0);
}

TEST(VideoCaptures, AStartAddressWrittenAfterARetraceBeganShowsFromTheNextOne) {
  const std::string dir = simtest::scratch_dir();
  sim::Options o = simtest::quiet();
  o.frames = "1-6";
  o.out_dir = dir;
  std::vector<int> on_screen;
  // The lambda is the simulated program. The captures are read back only after run returns,
  // because the last one is taken as the program ends.
  const int status = sim::run(o, [&] {
    unchained_with_marked_pages();
    pc::outb(pc::kDacWriteIndex, 0);
    for (int i = 0; i < 768; ++i) pc::outb(pc::kDacData, uint8_t(i / 3 % 64));  // entry e = grey e % 64
    display::wait_retrace();                                                    // 1: page 0
    display::show_page(1);
    on_screen.push_back(page_on_screen());
    pc::pause_ms(5);
    on_screen.push_back(page_on_screen());
    display::wait_retrace();  // 2: page 1
    on_screen.push_back(page_on_screen());
    display::show_page(0);
    display::wait_retrace();  // 3: page 0
    pc::pause_ms(30);         // past retraces 4 and 5, both still page 0
    display::show_page(1);
    display::wait_retrace();  // 6: page 1, taken as the program ends
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(on_screen, (std::vector<int>{0, 0, 1}));
  const int expected_page[] = {0, 1, 0, 0, 0, 1};
  for (int n = 1; n <= 6; ++n) {
    const simtest::Picture p = simtest::read_png(dir + "/frame-00000" + std::to_string(n) + ".png");
    ASSERT_EQ(p.height, 400) << n;
    for (int line : {0, 150, 399}) {
      const uint8_t grey = pc::dac_to_8bit(row_mark(expected_page[n - 1], line) % 64);
      EXPECT_EQ(p.at(9, line)[0], grey) << "retrace " << n << " line " << line;
    }
  }
}

// Covers two frame orders: draw, then show and toggle; or show, then draw and toggle. The second
// works because a start address written after the retrace began waits for the next one, so the
// page just requested is still hidden while it is drawn.
TEST_F(SimPc, DoubleBufferedAnimationsNeverDrawThePageOnScreenAndEndWhereTheyBegan) {
  enum Order { draw_first, show_first };
  for (Order order : {draw_first, show_first})
    for (uint32_t start_page : {0u, 1u}) {
      boot();
      unchained_with_marked_pages();
      display::draw_page = start_page;
      display::show_page(int(start_page ^ 1));  // between frames the back page is not shown
      display::wait_retrace();
      int drew_on_screen = 0;
      for (int f = 0; f < 28; ++f) {
        display::wait_retrace();
        if (order == show_first) display::show_page(int(display::draw_page));
        // Stands where a frame would draw, and counts the frames whose target page is being
        // scanned out at that moment.
        drew_on_screen += page_on_screen() == int(display::draw_page);
        if (order == draw_first) {
          display::show_page(int(display::draw_page));
          display::toggle_draw_page();
          pc::pause_ms(5);
        } else {
          display::toggle_draw_page();
        }
      }
      const char* what = order == draw_first ? "draw first" : "show first";
      EXPECT_EQ(drew_on_screen, 0) << what << " from page " << start_page;
      // 28 toggles are an even number, so draw_page returns to its starting value; an odd frame
      // count would leave it flipped.
      EXPECT_EQ(display::draw_page, start_page) << what;
      // The last show_page needs one more retrace to take effect. Frame 27 used the page opposite
      // start_page, so that one must be on screen.
      display::wait_retrace();
      EXPECT_EQ(page_on_screen(), int(start_page ^ 1)) << what << " from page " << start_page;
    }
  // draw_page is a global, so it is put back to 0 for whatever runs next.
  display::draw_page = 0;
}
