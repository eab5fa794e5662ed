// Start-up and the ways out, as whole runs of quillmar-sim on a test disk of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/disk_fixture.h"

namespace {

using disktest::closing_text;
using disktest::greeting;
using disktest::SimRun;

// The device menu, byte for byte as the listener sees it.
const std::string kMenu = "\n\n    Select Sound Device\n\n   1: Gravis Ultra Sound\n   2: Sound Blaster\n";

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // everything the console shows
  int status;
  bool card_used;  // a module was loaded
};

class StartUp : public ::testing::TestWithParam<StartCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new disktest::TempDir;
    disktest::write_disk(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static disktest::TempDir* dir_;
};
disktest::TempDir* StartUp::dir_ = nullptr;

TEST_P(StartUp, PrintsExactlyThisAndEnds) {
  const StartCase& c = GetParam();
  const SimRun run = disktest::run_sim(dir_->path(), c.args);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(!run.events("module_load").empty(), c.card_used);
  if (!c.card_used) {
    EXPECT_TRUE(run.events("mode").empty()) << "the screen never left text mode";
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    DeviceMenu, StartUp,
    ::testing::Values(
        // Esc ends at once: nothing printed, nothing opened, the mode never set.
        StartCase{"EscEndsAtOnce", {"--keys", "0.2:esc"}, kMenu, 0, false},
        StartCase{"OtherKeysAreIgnoredAndTheMenuNotPrintedAgain",
                  {"--keys", "0.1:x,0.2:3,0.3:enter,0.4:up,0.5:space,0.6:0,0.9:esc"}, kMenu, 0, false},
        StartCase{"OneGreetsTheCardThatPlaysByItself", {"--keys", "0.1:a,0.3:1", "--until", "0.5"},
                  kMenu + "\n\nGravis Ultra Sound Initialized\nGreat sound card!\n", 3, true},
        StartCase{"TwoGreetsTheSoftwareMixedCard", {"--keys", "0.3:2", "--until", "0.5"},
                  kMenu + "\n\nSound Bastard Initialized\nIf you ear only shit it's not our fault\n", 3, true},
        StartCase{"NoCardAfterTwo", {"--no-card", "--keys", "0.3:2"}, kMenu + "Sound Driver Error\n", 1, false},
        StartCase{"NoCardAfterOne", {"--no-card", "--keys", "0.3:1"}, kMenu + "Sound Driver Error\n", 1, false}),
    [](const ::testing::TestParamInfo<StartCase>& p) { return std::string(p.param.name); });
// clang-format on

// A disk with one thing wrong: the program says which file and why, in text mode, and ends
// with a failure status; what it printed before stays as it was.
struct BrokenCase {
  const char* name;
  void (*spoil)(const std::string& dir);
  std::string message_start;  // the last line of the console begins so
  bool graphics_seen;         // the fault comes after the intro
};

class BrokenDisk : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenDisk, StopsInOrderNamingTheFile) {
  const BrokenCase& c = GetParam();
  disktest::TempDir dir;
  disktest::DiskPlan plan;
  plan.intro = disktest::intro_module(2);  // over during the intro: song 0 is loaded next
  disktest::write_disk(dir.path(), plan);
  c.spoil(dir.path());
  const SimRun run = disktest::run_sim(dir.path(), {"--keys", "0.1:2", "--until", "60"});

  EXPECT_EQ(run.status, 1) << run.err;
  const std::string head = kMenu + greeting(2);
  ASSERT_EQ(run.out.compare(0, head.size(), head), 0) << run.out;
  const std::string rest = run.out.substr(head.size());
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.compare(0, c.message_start.size(), c.message_start), 0) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << "one line: " << rest;
  EXPECT_EQ(rest.back(), '\n');
  if (c.message_start.back() != '\n') {
    EXPECT_GT(rest.size(), c.message_start.size() + 1) << "the reason follows: " << rest;
  }
  EXPECT_EQ(run.out.find(closing_text()), std::string::npos);
  EXPECT_TRUE(run.err.empty()) << run.err;

  const auto modes = run.events("mode");
  if (c.graphics_seen) {
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back().text("mode"), "03h") << "back in text mode";
  } else {
    EXPECT_TRUE(modes.empty()) << "never left text mode";
  }
  // The player is never started without a module, and the music is off at the end.
  EXPECT_EQ(run.events("play_start").size(), c.graphics_seen ? 1u : 0u);
  EXPECT_EQ(run.events("play_stop").size(), run.events("play_start").size());
}

void remove_file(const std::string& path) { std::remove(path.c_str()); }
void truncate_to(const std::string& path, size_t n) {
  std::vector<uint8_t> b = disktest::read_file(path);
  b.resize(n);
  disktest::write_file(path, b);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenDisk,
    ::testing::Values(
        BrokenCase{"NoResourceFile", [](const std::string& d) { remove_file(d + "/quillmar.dat"); },
                   "quillmar.dat: ", false},
        BrokenCase{"ShortResourceFile",
                   [](const std::string& d) { truncate_to(d + "/quillmar.dat", 150000); },
                   "quillmar.dat: ", false},
        BrokenCase{"NoIntroModule", [](const std::string& d) { remove_file(d + "/quillmar.xm"); },
                   "quillmar.xm: could not load the module: cannot open the file (", false},
        BrokenCase{"IntroModuleNotXm",
                   [](const std::string& d) {
                     disktest::write_file(d + "/quillmar.xm", std::vector<uint8_t>(4000, 'x'));
                   },
                   "quillmar.xm: could not load the module: it is not an XM module", false},
        BrokenCase{"EmptyIntroModule", [](const std::string& d) { truncate_to(d + "/quillmar.xm", 0); },
                   "quillmar.xm: could not load the module: the file is empty\n", false},
        // Larger than any module of the disk: refused before the library reads a byte (the file
        // is sparse: 65 MB of nothing on the disk).
        BrokenCase{
            "HugeIntroModule",
            [](const std::string& d) { std::filesystem::resize_file(d + "/quillmar.xm", 65ull << 20); },
            "quillmar.xm: could not load the module: the file is 65.0 MB, more than the 64.0 MB a module of "
            "the disk may have\n",
            false},
        BrokenCase{"NoFirstSong", [](const std::string& d) { remove_file(d + "/youreyes.xm"); },
                   "youreyes.xm: could not load the module: cannot open the file", true},
        // A song cut short, or to nothing, while the intro played.
        BrokenCase{"FirstSongCutInHalf",
                   [](const std::string& d) {
                     truncate_to(d + "/youreyes.xm", disktest::read_file(d + "/youreyes.xm").size() / 2);
                   },
                   "youreyes.xm: could not load the module: the file ends too early, after ", true},
        BrokenCase{"FirstSongCutInItsHeader",
                   [](const std::string& d) { truncate_to(d + "/youreyes.xm", 100); },
                   "youreyes.xm: could not load the module: the file ends too early, after ", true},
        BrokenCase{"FirstSongEmpty", [](const std::string& d) { truncate_to(d + "/youreyes.xm", 0); },
                   "youreyes.xm: could not load the module: the file is empty\n", true}),
    [](const ::testing::TestParamInfo<BrokenCase>& p) { return std::string(p.param.name); });

}  // namespace
