// What a newcomer meets on a first run: no display, no sound device, the program started from
// another folder, and the installed copy. Each says what is wrong in one line, or just plays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/disk_fixture.h"
#include "support/reliability.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// No display to open a window on: said before the device menu in the program's one line, with no
// library's line before it, whether or not the session has a runtime folder (ssh without a login
// session, a container: none, and the Wayland library would complain of it).
TEST(FirstRun, NoDisplayIsToldBeforeTheDeviceMenu) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  for (const char* runtime_dir : {"/nonexistent", ""}) {
    const rel::Exit e = rel::run({{rel::disk_program("quillmar")},
                                  dir.path(),
                                  {{"DISPLAY", ""},
                                   {"WAYLAND_DISPLAY", ""},
                                   {"SDL_VIDEODRIVER", ""},
                                   {"XDG_RUNTIME_DIR", runtime_dir},
                                   {"SDL_AUDIODRIVER", "dummy"}},
                                  30});
    EXPECT_TRUE(e.exited(1)) << e.describe() << "\n" << e.err;
    EXPECT_EQ(e.err.rfind("quillmar: cannot open a window", 0), 0u)
        << "XDG_RUNTIME_DIR='" << runtime_dir << "':\n"
        << e.err;
    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
    EXPECT_EQ(e.out, "") << "no device menu, no music";
  }
}

// No sound device: "Sound Driver Error" on the console as ever, and on standard error one line
// with SDL's reason and what would make it play; none of the ALSA library's own complaints.
TEST(FirstRun, NoSoundDeviceSaysWhatIsMissing) {
  struct stat st {};
  if (stat("/dev/snd", &st) == 0) GTEST_SKIP() << "this machine has a sound device";
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  rel::Pty pty;
  ASSERT_TRUE(rel::start_on_pty(pty, {rel::disk_program("quillmar")}, dir.path(),
                                {{"SDL_VIDEODRIVER", "dummy"},
                                 {"SDL_AUDIODRIVER", ""},
                                 {"DISPLAY", ""},
                                 {"PULSE_SERVER", "unix:/nonexistent"},
                                 {"XDG_RUNTIME_DIR", "/nonexistent"}},
                                rel::cooked_settings()));
  ASSERT_TRUE(rel::read_until(
      pty, [](const std::string& out) { return has(out, "2: Sound Blaster"); }, 20))
      << pty.out;
  ASSERT_EQ(write(pty.master, "1", 1), 1);
  const rel::Exit e = rel::wait_for(pty, 30);
  EXPECT_TRUE(e.exited(1)) << e.describe() << "\n" << e.out;
  EXPECT_TRUE(has(e.out, "Sound Driver Error\r\n")) << e.out;
  EXPECT_TRUE(has(e.out, "quillmar: no sound device could be opened (")) << e.out;
  EXPECT_FALSE(has(e.out, "ALSA lib")) << e.out;
}

// Started from a folder that holds none of the disk's files, each program reads them from its
// own folder.
TEST(FirstRun, ProgramsFindTheirDataFromAnotherFolder) {
  disktest::TempDir elsewhere;
  const rel::SimRun sim = rel::run_sim(elsewhere.path(), {"--keys", "0.5:2", "--until", "20"});
  EXPECT_TRUE(sim.exit.exited(3)) << sim.exit.describe() << "\n" << sim.exit.err;
  ASSERT_EQ(sim.count("module_load"), 1u) << sim.exit.out;
  EXPECT_EQ(sim.events("module_load")[0]->field("ok"), "true");
  EXPECT_FALSE(has(sim.exit.out, "cannot open")) << sim.exit.out;

  rel::Pty pty;
  ASSERT_TRUE(rel::start_on_pty(pty, {rel::disk_program("quillmar")}, elsewhere.path(),
                                {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"DISPLAY", ""}},
                                rel::cooked_settings()));
  ASSERT_TRUE(rel::read_until(
      pty, [](const std::string& out) { return has(out, "2: Sound Blaster"); }, 20))
      << pty.out;
  ASSERT_EQ(write(pty.master, "2", 1), 1);
  rel::read_until(
      pty, [](const std::string& out) { return has(out, "cannot open"); }, 1.5);
  ASSERT_EQ(kill(pty.pid, SIGTERM), 0);
  const rel::Exit e = rel::wait_for(pty, 30);
  EXPECT_TRUE(e.exited(0)) << e.describe() << "\n" << e.out;
  EXPECT_FALSE(has(e.out, "cannot open")) << e.out;
  EXPECT_TRUE(has(e.out, "Hope you like it !")) << e.out;
}

TEST(FirstRun, EveryProgramTellsItsVersionAndHelp) {
  for (const char* program : {"quillmar", "quillmar-sim", "quillmar-dat"}) {
    const rel::Exit v = rel::run({{rel::disk_program(program), "--version"}, "/", {}, 10});
    EXPECT_TRUE(v.exited(0)) << program << ": " << v.describe();
    EXPECT_EQ(v.out, std::string(program) + " " + QUILLMAR_VERSION + "\n");
    const rel::Exit h = rel::run({{rel::disk_program(program), "--help"}, "/", {}, 10});
    EXPECT_TRUE(h.exited(0)) << program << ": " << h.describe();
    EXPECT_TRUE(has(h.out, std::string("usage: ") + program)) << h.out;
  }
}

// A wrong option: the same one line from each program, and the status of a usage error.
TEST(FirstRun, EveryProgramSaysAWrongOptionTheSameWay) {
  for (const char* program : {"quillmar", "quillmar-sim", "quillmar-dat"}) {
    const rel::Exit bad = rel::run({{rel::disk_program(program), "--frobnicate"}, "/", {}, 10});
    EXPECT_TRUE(bad.exited(2)) << program << ": " << bad.describe();
    EXPECT_EQ(bad.err, std::string(program) + ": unknown option '--frobnicate' (see --help)\n");
    EXPECT_EQ(bad.out, "") << program;
  }
}

}  // namespace
