// Real time: retrace waits at VGA's 70.086 Hz, and the start address taken at each retrace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "platform/desktop/desktop_host.h"
#include "platform/pc.h"
#include "platform/retrace_clock.h"

namespace {

void wait_retrace() {
  pc::disable_interrupts();
  while (pc::inb(pc::kInputStatus1) & 0x08) {
  }
  while (!(pc::inb(pc::kInputStatus1) & 0x08)) {
  }
  pc::enable_interrupts();
}

void set_start(uint16_t offset) {
  pc::outw(pc::kCrtcIndex, uint16_t((offset & 0xFF) << 8 | 0x0D));
  pc::outw(pc::kCrtcIndex, uint16_t((offset & 0xFF00) | 0x0C));
}

int g_masks = 0, g_unmasks = 0, g_long_masks = 0;
uint64_t g_masked_at_us = 0;

class Timing : public ::testing::Test {
 protected:
  void SetUp() override {
    null_fd_ = open("/dev/null", O_WRONLY);
    host_ = std::make_unique<desktop::DesktopHost>(desktop::HostOptions{-1, null_fd_, "UTF-8"});
    pc::install_host(host_.get());
    pc::vga().set_mode(pc::VideoMode::mode13h);
  }
  void TearDown() override {
    pc::set_mask_hooks(nullptr, nullptr);
    host_.reset();
    close(null_fd_);
  }
  int null_fd_ = -1;
  std::unique_ptr<desktop::DesktopHost> host_;
};

// Each wait returns at the start of the next retrace, on the schedule counted from the host's
// start; a wait begun inside a retrace lets it finish and returns at the next one, and a late
// wake-up of the host makes a wait late, never skip a retrace. The mask is taken once a wait,
// only just before the retrace is due. (A loaded machine may wake a few of the waits late.)
TEST_F(Timing, WaitsReturnAtEachRetraceStart) {
  pc::set_mask_hooks([] { ++g_masks, g_masked_at_us = pc::time_us(); },
                     [] {
                       ++g_unmasks;
                       if (pc::time_us() - g_masked_at_us > 2000) ++g_long_masks;
                     });
  wait_retrace();
  const uint64_t first = pc::retraces_begun(pc::time_us());
  int late = 0;
  for (uint64_t i = 1; i <= 35; ++i) {
    wait_retrace();  // right after the last one returned: still inside that retrace
    const uint64_t t = pc::time_us();
    const uint64_t n = pc::retraces_begun(t);
    EXPECT_EQ(n, first + i);
    if (t - pc::retrace_start_us(n) > 2000) ++late;
  }
  EXPECT_LE(late, 3) << "woken late";
  EXPECT_EQ(g_masks, 36);
  EXPECT_EQ(g_unmasks, 36);
  EXPECT_LE(g_long_masks, 3) << "the mask (the sound library's lock) is held only for the poll";
}

// A start address written right after a retrace began is shown from the next retrace on.
TEST_F(Timing, StartAddressIsTakenAtTheNextRetrace) {
  wait_retrace();
  set_start(0x8000);
  pc::pause_ms(0);
  EXPECT_EQ(pc::vga().latched_start, 0);
  wait_retrace();
  EXPECT_EQ(pc::vga().latched_start, 0x8000);
}

// A retrace that began while the program kept busy (no host call) is taken before the program's
// next start address write: that retrace keeps the old value.
TEST_F(Timing, RetracePassedWhileBusyTakesTheOldStartAddress) {
  wait_retrace();
  set_start(0x0050);
  const uint64_t t = pc::time_us();
  while (pc::time_us() < t + 20000) {
  }
  set_start(0x8000);
  EXPECT_EQ(pc::vga().latched_start, 0x0050);
  pc::pause_ms(0);
  EXPECT_EQ(pc::vga().latched_start, 0x0050);
  wait_retrace();
  EXPECT_EQ(pc::vga().latched_start, 0x8000);
}

}  // namespace
