// The disk as built, run on the simulated PC from the device menu to the closing text with
// nobody touching a key: the intro in time with its music, every song in order, the shutdown.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/disk_fixture.h"

namespace {

using disktest::Event;
using disktest::SimRun;

const char* const kDiskFiles[] = {"quillmar.dat", "quillmar.xm", "youreyes.xm", "eastern.xm",
                                  "onthengt.xm",  "weeping.xm",  "shadows.xm",  "images.xm"};
const std::string kMenu = "\n\n    Select Sound Device\n\n   1: Gravis Ultra Sound\n   2: Sound Blaster\n";

// The first row event at (position, row), or null.
const Event* row_event(const SimRun& r, int position, int row) {
  for (const Event& e : r.log)
    if (e.name == "row" && e.number("position") == position && e.number("row") == row) return &e;
  return nullptr;
}

class WholeDisk : public ::testing::TestWithParam<int> {};

TEST_P(WholeDisk, PlaysTheIntroAndEverySongThenShutsDown) {
  const int device = GetParam();
  disktest::TempDir dir;
  for (const char* f : kDiskFiles) {
    const std::filesystem::path from = std::filesystem::path(QUILL_DISK_DIR) / f;
    ASSERT_TRUE(std::filesystem::exists(from)) << "the built disk has no " << f;
    std::filesystem::copy_file(from, dir.file(f));
  }
  // An hour of virtual time is far more than the disk lasts: a run that hangs ends there.
  const SimRun r =
      disktest::run_sim(dir.path(), {"--keys", "0.1:" + std::to_string(device), "--until", "3600"});

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kMenu + disktest::greeting(device) + disktest::closing_text());
  EXPECT_TRUE(r.err.empty()) << r.err;

  std::vector<std::string> loaded;
  for (const Event& e : r.events("module_load")) {
    EXPECT_EQ(e.text("ok"), "true") << e.text("file");
    loaded.push_back(e.text("file"));
  }
  EXPECT_EQ(loaded, (std::vector<std::string>(kDiskFiles + 1, kDiskFiles + 8)));

  std::vector<std::string> modes;
  for (const Event& e : r.events("mode")) modes.push_back(e.text("mode"));
  EXPECT_EQ(modes, (std::vector<std::string>{"13h", "unchained", "03h"}));

  // The intro module meets every song point in time: each step begins during its point's row,
  // and each zoom's 128 frames are over before the next point comes.
  const Event* p1 = row_event(r, 1, 0);
  const Event* p2 = row_event(r, 1, 31);
  const Event* p3 = row_event(r, 2, 0);
  ASSERT_TRUE(p1 && p2 && p3) << "the intro module passes (1, 0), (1, 31) and (2, 0)";
  const std::vector<Event> mode_events = r.events("mode");
  const Event& zoom = mode_events[0];
  const Event& unchained = mode_events[1];
  EXPECT_GE(zoom.t_ms, p1->t_ms);
  EXPECT_LT(zoom.t_ms, p1->t_ms + 30);
  EXPECT_LT(zoom.retrace + 128, p2->retrace) << "the first zoom is over before (1, 31)";
  EXPECT_LT(p2->retrace + 129, p3->retrace) << "the second zoom is over before (2, 0)";
  EXPECT_GE(unchained.t_ms, p3->t_ms);
  EXPECT_LT(unchained.t_ms, p3->t_ms + 30);
}

INSTANTIATE_TEST_SUITE_P(Devices, WholeDisk, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 1 ? std::string("CardThatPlaysByItself")
                                               : std::string("SoftwareMixedCard");
                         });

}  // namespace
