// The real-time core against a host made of a clock that moves only when the core sleeps: where
// the retrace wait sleeps and what its reads give, the card's timer and its mask, the idle poll,
// and the frame clock latching the card it was given.
#include "platform/realtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/pc.h"

namespace {

struct FakeHost final : pc::RealTimeHooks {
  uint64_t now = 0;
  uint64_t late_by = 0;  // each sleep wakes this long after its target
  std::vector<uint64_t> sleeps_before_mask, sleeps_in_poll;
  pc::FrameClock* clock = nullptr;

  uint64_t now_us() const override { return now; }
  void catch_up(uint64_t t_us) override { clock->reach(t_us); }
  void sleep_before_mask(uint64_t t_us) override {
    sleeps_before_mask.push_back(t_us);
    now = std::max(now, t_us + late_by);
  }
  void sleep_in_poll(uint64_t t_us) override {
    sleeps_in_poll.push_back(t_us);
    now = std::max(now, t_us + late_by);
  }
};

struct RealTimeCore : ::testing::Test {
  std::unique_ptr<pc::VgaModel> card = std::make_unique<pc::VgaModel>();
  pc::FrameClock clock{*card};
  FakeHost host;
  pc::RealTimeCore core{host, clock, 300};
  RealTimeCore() { host.clock = &clock; }

  // The program's retrace wait: mask, poll 3DAh until the retrace bit is set, unmask. Returns the
  // time the host had when the poll ended.
  uint64_t wait_for_retrace() {
    core.enter(false);
    core.mask();
    while (!(core.read_status() & pc::kRetraceBit)) {
    }
    const uint64_t t = host.now;
    core.unmask();
    return t;
  }
};

int g_masks = 0, g_unmasks = 0;
void count_mask() { ++g_masks; }
void count_unmask() { ++g_unmasks; }

TEST_F(RealTimeCore, TheRetraceWaitSleepsToTheLeadThenPollsToTheRetraceAndNeverMissesIt) {
  g_masks = g_unmasks = 0;
  pc::set_mask_hooks(count_mask, count_unmask);
  host.now = 1000;
  const uint64_t first = pc::retrace_start_us(1);
  EXPECT_EQ(wait_for_retrace(), first);
  EXPECT_EQ(host.sleeps_before_mask, std::vector<uint64_t>{first - 300});
  EXPECT_EQ(host.sleeps_in_poll, std::vector<uint64_t>{first});  // one sleep to the change, no spin
  EXPECT_EQ(clock.retraces(), 1u);
  EXPECT_EQ(g_masks, 1);
  EXPECT_EQ(g_unmasks, 1);

  // Inside the lead: no sleep before the mask. A wake-up 5 ms late returns late, on the retrace
  // it waited for (the wait's clock ran from its start), not on the one after.
  host.sleeps_before_mask.clear();
  host.now = pc::retrace_start_us(2) - 100;
  host.late_by = 5000;
  const uint64_t woke = wait_for_retrace();
  EXPECT_TRUE(host.sleeps_before_mask.empty());
  EXPECT_EQ(woke, pc::retrace_start_us(2) + 5000);
  EXPECT_EQ(clock.retraces(), 2u);
  // A sleep before the mask that wakes past the whole retrace: the wait still ends on it.
  host.now = pc::retrace_start_us(2) + 1000;
  EXPECT_EQ(wait_for_retrace(), pc::retrace_start_us(3) - 300 + 5000);
  EXPECT_EQ(clock.retraces(), 3u);
  pc::set_mask_hooks(nullptr, nullptr);
}

int g_ticks = 0;
uint64_t g_tick_at = 0;
void count_tick(void*, uint64_t t) {
  ++g_ticks;
  g_tick_at = t;
}

TEST_F(RealTimeCore, TheTimerTicksAStepApartAndTheMaskHoldsItOffUntilTheUnmask) {
  g_ticks = 0;
  pc::CardTimer& timer = core.timer();
  EXPECT_FALSE(timer.tick_if_due(5000));  // no handler
  timer.set_handler(count_tick, nullptr);
  struct Case {
    uint64_t t;
    bool ticks;
  } cases[] = {{999, false}, {1000, true}, {1500, false}, {2000, true}, {2999, false}};
  for (const Case& c : cases) EXPECT_EQ(timer.tick_if_due(c.t), c.ticks) << c.t;
  EXPECT_EQ(g_ticks, 2);

  // Masked across a whole step: no tick, then the held-off tick at the unmask.
  host.now = 2500;
  timer.mask();
  EXPECT_FALSE(timer.tick_if_due(host.now));
  EXPECT_TRUE(timer.held_off(host.now));
  EXPECT_EQ(g_ticks, 2);
  host.now = 3200;
  core.unmask();
  EXPECT_EQ(g_ticks, 3);
  EXPECT_EQ(g_tick_at, 3200u);
  EXPECT_FALSE(timer.held_off(host.now));

  // A virtual clock ticks on the millisecond.
  EXPECT_EQ(pc::CardTimer::next_tick_after(0), pc::kTimerStepUs);
  EXPECT_EQ(pc::CardTimer::next_tick_after(2999), 3000u);
  EXPECT_EQ(pc::CardTimer::next_tick_after(3000), 4000u);
}

TEST_F(RealTimeCore, TheThirdEmptyKeyPollInARowWaitsAndAnyOtherCallEndsTheRun) {
  EXPECT_FALSE(core.empty_poll_waits());
  EXPECT_FALSE(core.empty_poll_waits());
  EXPECT_TRUE(core.empty_poll_waits());
  EXPECT_TRUE(core.empty_poll_waits());
  core.enter(true);  // another poll keeps the run going
  EXPECT_TRUE(core.empty_poll_waits());
  core.enter(false);
  EXPECT_FALSE(core.empty_poll_waits());
  core.empty_poll_waits();
  core.key_found();
  EXPECT_FALSE(core.empty_poll_waits());
}

TEST(FrameClock, LatchesTheCardItWasGivenAndNoOther) {
  const pc::VgaModel saved = pc::vga();
  pc::VgaModel card;
  pc::vga().port_write(pc::kCrtcIndex, pc::kCrtcStartHigh);
  pc::vga().port_write(pc::kCrtcData, 0x00);
  pc::vga().latch();
  card.port_write(pc::kCrtcIndex, pc::kCrtcStartHigh);
  card.port_write(pc::kCrtcData, 0x12);
  pc::FrameClock clock(card);
  EXPECT_EQ(clock.reach(pc::retrace_start_us(3)), 3u);
  EXPECT_EQ(card.latched_start, 0x1200);
  EXPECT_EQ(pc::vga().latched_start, 0);
  EXPECT_EQ(clock.reach(pc::retrace_start_us(3) + 10), 0u);  // nothing new began
  pc::vga() = saved;
}

}  // namespace
