// A 50 ms tap of Esc at every moment from the title's drop to the end of the button fly-in, on the
// simulated PC with the disk as built: port 60h shows Esc only while it is held, and only the
// fly-in and the menu loop look at it. A tap over before the fly-in begins changes nothing (the
// fly-in runs its 295 frames and the menu takes the key typed during the intro); a tap the fly-in
// sees ends it, and the menu loop, which runs at once, still sees Esc held and ends the disk.
// Never a menu left without its buttons.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/disk_fixture.h"
#include "support/reliability.h"

namespace {

constexpr double kTapS = 0.05;
constexpr double kStepS = 0.02;
constexpr double kFrameS = 1 / 70.086;
constexpr int kFlyInFrames = 295, kTitleFrames = 28;

struct Outcome {
  bool ended = false;       // the disk shut down, closing text and all
  double menu_key_ms = -1;  // when the menu took the key typed during the intro (-1: never)
  std::string why;          // what else was seen, for a failure
};

Outcome run_with_tap(const std::string& dir, double tap_s) {
  const rel::SimRun r = rel::run_sim(
      dir, {"--keys", rel::keys({{0.2, "2"}, {0.3, "x"}, {tap_s, "esc-down"}, {tap_s + kTapS, "esc-up"}}),
            "--until", "40"});  // the exit fade after a tap at the fly-in's end is over by 34 s
  Outcome o;
  for (const rel::Event* e : r.events("key"))
    if (e->field("byte") == "120") o.menu_key_ms = e->t_ms;
  o.ended = r.exit.exited(0) && r.exit.out == rel::device_menu() + rel::greeting(2) + rel::closing_text();
  if (!o.ended && !r.exit.exited(3)) o.why = r.exit.describe();
  return o;
}

TEST(EscTap, EndsTheDiskOnlyWhenTheFlyInOrTheMenuSeesIt) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  const Outcome base = run_with_tap(dir.path(), 60);  // past --until: no tap
  ASSERT_FALSE(base.ended) << base.why;
  ASSERT_GT(base.menu_key_ms, 0);
  const double fly_in_s = base.menu_key_ms / 1000 - kFlyInFrames * kFrameS;  // its first test of Esc

  std::vector<double> taps;
  for (double t = fly_in_s - (kTitleFrames + 4) * kFrameS; t < base.menu_key_ms / 1000; t += kStepS)
    taps.push_back(t);
  // Four runs at a time, each in a folder of its own (a run writes its log there).
  std::vector<Outcome> outcomes(taps.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  disktest::TempDir dirs[4];
  for (disktest::TempDir& d : dirs) rel::stage_disk(d.path());
  for (disktest::TempDir& d : dirs)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < taps.size();) outcomes[i] = run_with_tap(d.path(), taps[i]);
    });
  for (std::thread& w : workers) w.join();

  size_t unchanged = 0, ended = 0;
  for (size_t i = 0; i < taps.size(); ++i) {
    const double t = taps[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(testing::Message() << "tap at " << t << " s, the fly-in's first test at " << fly_in_s
                                    << " s");
    EXPECT_TRUE(o.why.empty()) << o.why;
    // The one wrong state: the run goes on but the intro ended early (a menu without buttons).
    EXPECT_TRUE(o.ended || o.menu_key_ms == base.menu_key_ms) << "a menu with the fly-in cut short";
    if (t + kTapS < fly_in_s - kFrameS) {
      EXPECT_FALSE(o.ended) << "a tap over before the fly-in changes nothing";
      EXPECT_EQ(o.menu_key_ms, base.menu_key_ms);
    } else if (t + kTapS > fly_in_s + kFrameS) {
      EXPECT_TRUE(o.ended) << "a tap during the fly-in ends it and the disk";
      EXPECT_EQ(o.menu_key_ms, -1) << "the menu loop took no key: Esc was still held";
    }
    unchanged += !o.ended;
    ended += o.ended;
  }
  std::printf("%zu taps from %.3f s to %.3f s: %zu changed nothing, %zu ended the disk\n", taps.size(),
              taps.front(), taps.back(), unchanged, ended);
}

}  // namespace
