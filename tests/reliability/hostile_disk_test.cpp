// The whole disk with a hostile module dropped in, on the simulated PC, both cards: each
// construct the module library would play for ever, as the intro and as the first song. The
// intro reaches the menu (it takes the key typed during it) and the next song loads; a module
// that cannot be played at all is refused with its name and the reason; and Esc held from the
// start ends the run in order, however stuck the music.
#include <gtest/gtest.h>

#include "../xm/hostile_modules.h"
#include "resources/tables.h"
#include "support/disk_fixture.h"
#include "support/reliability.h"

namespace {

struct Case {
  std::string name;
  hostile::Construct construct;
  bool as_intro;
  int device;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  std::vector<Case> v;
  for (const hostile::Construct& c : hostile::never_ending())
    for (const bool intro : {true, false})
      for (const int device : {1, 2})
        v.push_back({std::string(c.name) + (intro ? "_AsTheIntro" : "_AsTheFirstSong") + "_OnDevice" +
                         std::to_string(device),
                     c, intro, device});
  return v;
}

class HostileModule : public ::testing::TestWithParam<Case> {
 protected:
  // The disk with the module in the given place.
  std::string stage(const Case& c) {
    rel::stage_disk(dir_.path());
    const std::string file = c.as_intro ? resources::kIntroModuleName : resources::module_files[0];
    rel::write_bytes(dir_.file(file), c.construct.bytes);
    return file;
  }
  disktest::TempDir dir_;
};

// Loads of `file` in the log that succeeded.
size_t loaded(const rel::SimRun& r, const std::string& file) {
  size_t n = 0;
  for (const rel::Event* e : r.events("module_load"))
    n += e->field("file") == file && e->field("ok") == "true";
  return n;
}

TEST_P(HostileModule, TheDiskGoesOn) {
  const Case& c = GetParam();
  const std::string file = stage(c);
  const std::string device = std::to_string(c.device);
  // As the intro: a key typed at once, which only the menu loop reads. As the first song: Down
  // and Enter, which wait for the menu too.
  const std::string keys = c.as_intro ? rel::keys({{0.1, device}, {0.2, "x"}})
                                      : rel::keys({{0.1, device}, {0.2, "down"}, {0.3, "enter"}});
  const rel::SimRun r = rel::run_sim(dir_.path(), {"--keys", keys, "--until", "400"});
  const std::string head = rel::device_menu() + rel::greeting(c.device);

  if (c.construct.refused_at_load) {
    ASSERT_TRUE(r.exit.exited(1)) << r.exit.describe();
    EXPECT_EQ(r.exit.out, head + file +
                              ": could not load the module: pattern 1 (order 1) has no rows, so the "
                              "song could never end\n");
    EXPECT_EQ(r.count("play_start"), r.count("play_stop"));
    return;
  }
  // The run goes on past the cut song: into the next song (or songs), until --until.
  ASSERT_TRUE(r.exit.exited(3)) << r.exit.describe();
  EXPECT_TRUE(r.exit.err.empty()) << r.exit.err;
  const auto cuts = r.events("song_cut");
  ASSERT_GE(cuts.size(), 1u) << "the module's song was ended";
  const std::string next = c.as_intro ? resources::module_files[0] : resources::module_files[1];
  EXPECT_EQ(loaded(r, next), 1u) << "the next song loaded";
  if (c.as_intro) {
    bool menu_took_key = false;
    for (const rel::Event* e : r.events("key")) menu_took_key |= e->field("byte") == "120";
    EXPECT_TRUE(menu_took_key) << "the intro reached the menu";
  }
  // The cut comes before the next song's load.
  for (const rel::Event* e : r.events("module_load"))
    if (e->field("file") == next) {
      EXPECT_GT(e->t_ms, cuts.front()->t_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Constructs, HostileModule, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// Esc held from the start, with each construct as the intro: the waits for the music look at no
// key and end when the music layer ends the song, then the whole intro runs, the fly-in is
// skipped, and the menu loop leaves for the exit fade and the closing text.
class EscHeld : public HostileModule {};

TEST_P(EscHeld, FromTheStartEndsTheRunInOrder) {
  const Case& c = GetParam();
  stage(c);
  const rel::SimRun r = rel::run_sim(
      dir_.path(),
      {"--keys", rel::keys({{0.1, std::to_string(c.device)}, {0.2, "esc-down"}}), "--until", "400"});
  ASSERT_TRUE(r.exit.exited(0)) << r.exit.describe();
  EXPECT_EQ(r.exit.out, rel::device_menu() + rel::greeting(c.device) + rel::closing_text());
  EXPECT_EQ(r.count("play_start"), r.count("play_stop"));
  ASSERT_FALSE(r.log.empty());
  const auto cuts = r.events("song_cut");
  ASSERT_EQ(cuts.size(), 1u) << "the intro waited for the music, not for the key";
  // The song stuck before (1, 31) at the latest, so after the cut come at least the second zoom,
  // the footer, the panel fade, the divider, the title and the exit fade: 923 frames at 70 Hz,
  // 13.2 s (less what the music is mixed ahead of the picture).
  EXPECT_GT(r.log.back().t_ms, cuts.front()->t_ms + 13000);
}

std::vector<Case> intro_cases() {
  std::vector<Case> v;
  for (const Case& c : cases())
    if (c.as_intro && !c.construct.refused_at_load) v.push_back(c);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Constructs, EscHeld, ::testing::ValuesIn(intro_cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace

namespace {

// A fair module of loops inside a loop (495 jumps back) as the first song: it plays to its own
// end, nothing is cut, and the next song follows it.
TEST(FairModule, LoopsInsideALoopPlayToTheirEndAsASongOfTheDisk) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  rel::write_bytes(dir.file(resources::module_files[0]), hostile::loops_around_loops());
  const rel::SimRun r = rel::run_sim(
      dir.path(), {"--keys", rel::keys({{0.1, "2"}, {0.2, "down"}, {0.3, "enter"}}), "--until", "90"});
  ASSERT_TRUE(r.exit.exited(3)) << r.exit.describe();
  EXPECT_EQ(r.count("song_cut"), 0u);
  double first = -1, next = -1;
  for (const rel::Event* e : r.events("module_load")) {
    if (e->field("file") == resources::module_files[0]) first = e->t_ms;
    if (e->field("file") == resources::module_files[1]) next = e->t_ms;
  }
  ASSERT_GT(first, 0);
  ASSERT_GT(next, first) << "the next song followed";
  // 2176 ticks of 9.8 ms, the title's slides (28 frames each way) and the menu's pass around it.
  EXPECT_NEAR(next - first, 2176 * 2500.0 / 255 + 28 * 1000 / 70.086, 300);
  std::printf("loops inside a loop: the next song loaded %.0f ms after the first, no cut\n", next - first);
}

}  // namespace
