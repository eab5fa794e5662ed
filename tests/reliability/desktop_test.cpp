// The desktop program as a person starts it, on a terminal (a pseudo-terminal here), with SDL's
// dummy video and audio: a broken disk and a stop by SIGTERM each end in order, and the terminal
// is left exactly as it was found.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "../desktop/x_display.h"
#include "resources/tables.h"
#include "support/disk_fixture.h"
#include "support/reliability.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kDummySdl = {
    {"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The terminal turns each line feed into CR LF.
std::string on_terminal(std::string text) {
  std::string s;
  for (const char c : text) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return s;
}

bool raw_mode(int fd) {
  termios t{};
  return tcgetattr(fd, &t) == 0 && !(t.c_lflag & (ICANON | ECHO));
}

TEST(DesktopProgram, AMissingResourceFileIsToldAndTheTerminalRestored) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  std::remove(dir.file(resources::kResourceFileName).c_str());

  const termios before = rel::cooked_settings();
  rel::Pty pty;
  ASSERT_TRUE(rel::start_on_pty(pty, {rel::disk_program("quillmar")}, dir.path(), kDummySdl, before));
  ASSERT_TRUE(rel::read_until(
      pty, [](const std::string& out) { return has(out, "2: Sound Blaster"); }, 20))
      << pty.out;
  EXPECT_TRUE(raw_mode(pty.slave)) << "keys are read one by one, without echo";
  ASSERT_EQ(write(pty.master, "2", 1), 1);
  const rel::Exit e = rel::wait_for(pty, 30);

  EXPECT_TRUE(e.exited(1)) << e.describe() << "\n" << e.out;
  EXPECT_TRUE(has(e.out, on_terminal(rel::greeting(2) + "quillmar.dat: "))) << e.out;
  EXPECT_FALSE(has(e.out, "Sound Driver Error")) << e.out;
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_TRUE(rel::same_settings(before, after)) << "the terminal is left as it was found";
}

// SIGTERM in the middle of the intro, the graphics up and the music playing: the music stops,
// the card is shut, the closing text is printed and the terminal restored. So too when the
// signal comes twice in a row, as `timeout` sends it (to the program, then to its group) and a
// terminal that hangs up sends SIGHUP.
struct StopCase {
  int device;
  int signal;
  int count;
};
class SigtermMidIntro : public ::testing::TestWithParam<StopCase> {};

TEST_P(SigtermMidIntro, EndsInOrder) {
  const int device = GetParam().device;
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  const double graphics_s = 1.0 + rel::menu_start_ms(dir.path(), device) / 1000 / 3;  // well into the intro

  const termios before = rel::cooked_settings();
  rel::Pty pty;
  auto env = kDummySdl;
  env.push_back({"QUILLMAR_STATS", "1"});
  ASSERT_TRUE(rel::start_on_pty(pty, {rel::disk_program("quillmar")}, dir.path(), env, before));
  ASSERT_TRUE(rel::read_until(
      pty, [](const std::string& out) { return has(out, "2: Sound Blaster"); }, 20))
      << pty.out;
  const char key = char('0' + device);
  ASSERT_EQ(write(pty.master, &key, 1), 1);
  const std::string greeted = on_terminal(rel::greeting(device));
  ASSERT_TRUE(rel::read_until(
      pty, [&](const std::string& out) { return has(out, greeted); }, 20))
      << pty.out;
  rel::read_until(
      pty, [](const std::string&) { return false; }, graphics_s);
  for (int i = 0; i < GetParam().count; ++i) ASSERT_EQ(kill(pty.pid, GetParam().signal), 0);
  const rel::Exit e = rel::wait_for(pty, 30);

  EXPECT_TRUE(e.exited(0)) << e.describe() << "\n" << e.out;
  EXPECT_FALSE(has(e.out, "cannot open a window")) << e.out;
  // the frame characters come out in the terminal's character set: compare the plain text
  EXPECT_TRUE(has(e.out, "Hope you like it !")) << "the closing text:\n" << e.out;
  EXPECT_FALSE(has(e.out, "Sanitizer")) << e.out;
  // The frame counter runs while the pictures show; how many were late is for bench-realtime to
  // tell on a quiet machine (under a sanitizer most are).
  unsigned long long frames = 0, late = 0;
  unsigned underruns = 0;
  const size_t stats = e.out.find("quillmar stats: ");
  ASSERT_NE(stats, std::string::npos) << e.out;
  ASSERT_EQ(std::sscanf(e.out.c_str() + stats, "quillmar stats: frames=%llu late_frames=%llu underruns=%u",
                        &frames, &late, &underruns),
            3)
      << e.out.substr(stats);
  EXPECT_GT(frames, 35u) << "half a second of pictures at least";
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_TRUE(rel::same_settings(before, after)) << "the terminal is left as it was found";
}

// Standard output full or closed: the console's text cannot be written. The program says so on
// standard error, once, and ends with a failure status instead of success.
TEST(DesktopProgram, ConsoleTextThatCannotBeWrittenFailsTheRun) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  rel::write_bytes(dir.file("keys"), {27});  // Esc at the device menu: the shortest whole run
  const struct {
    const char* shell;
    const char* script;
    const char* told;
  } cases[] = {
      {"/bin/sh", "exec \"$0\" <keys >/dev/full", "quillmar: cannot write to standard output ("},
      {"/bin/sh", "exec \"$0\" <keys >&-", "quillmar: cannot write to standard output ("},
      // A pipe whose reader has gone (`quillmar | head -c 10` once head has its bytes): no death
      // by SIGPIPE, the same line and status.
      {"/bin/bash", "exec 1> >(exec true); sleep 0.3; exec \"$0\" <keys",
       "quillmar: cannot write to standard output (Broken pipe)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    rel::Command c;
    c.argv = {k.shell, "-c", k.script, rel::disk_program("quillmar")};
    c.dir = dir.path();
    c.env = kDummySdl;
    c.bound_s = 30;
    const rel::Exit e = rel::run(c);
    EXPECT_TRUE(e.exited(1)) << e.describe();
    EXPECT_EQ(e.err.rfind(k.told, 0), 0u) << e.err;
    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
  }
}

// The sound device fails as soon as it plays (SDL's disk driver writing to a full device): said
// once, then the orderly way out (the closing text), with a failure status, on either card.
class SoundDeviceFails : public ::testing::TestWithParam<int> {};

TEST_P(SoundDeviceFails, IsToldAndTheDiskStopsInOrder) {
  const int device = GetParam();
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  rel::write_bytes(dir.file("keys"), {uint8_t('0' + device)});
  rel::Command c;
  c.argv = {"/bin/sh", "-c", "exec \"$0\" <keys", rel::disk_program("quillmar")};
  c.dir = dir.path();
  c.env = {{"SDL_VIDEODRIVER", "dummy"},
           {"SDL_AUDIODRIVER", "disk"},
           {"SDL_DISKAUDIOFILE", "/dev/full"},
           {"DISPLAY", ""},
           {"WAYLAND_DISPLAY", ""}};
  c.bound_s = 60;
  const rel::Exit e = rel::run(c);
  EXPECT_TRUE(e.exited(1)) << e.describe();
  const std::string told = "quillmar: the sound device stopped working";
  const size_t at = e.err.find(told);
  ASSERT_NE(at, std::string::npos) << e.err;
  EXPECT_EQ(e.err.find(told, at + 1), std::string::npos) << "said once: " << e.err;
  EXPECT_TRUE(has(e.out, "Hope you like it !")) << "the closing text:\n" << e.out;
}

INSTANTIATE_TEST_SUITE_P(BothCards, SoundDeviceFails, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "Device" + std::to_string(p.param);
                         });

// The program on a pseudo-terminal, its window in `x`, SDL's dummy audio taking the sound at the
// card's pace, `more` in its environment; the software-mixed card chosen at the device menu.
void start_in_window(rel::Pty& pty, const desktop_test::VirtualDisplay& x, const disktest::TempDir& dir,
                     const termios& before,
                     const std::vector<std::pair<std::string, std::string>>& more = {}) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"SDL_VIDEODRIVER", "x11"},
      {"SDL_AUDIODRIVER", "dummy"},
      {"DISPLAY", x.name()},
      {"WAYLAND_DISPLAY", ""},
      {"LC_ALL", "C"},  // the window title as a plain string, which Xlib's XFetchName reads
      // SDL's own renderer: no OpenGL driver is loaded (and unloaded, where the leak checker
      // could no longer name what Mesa keeps); the choice of renderer is the window tests' part.
      {"SDL_RENDER_DRIVER", "software"},
      {"SDL_FRAMEBUFFER_ACCELERATION", "0"},
      // Built with ASan: SDL's session-bus connection leaves libdbus's blocks behind at exit,
      // which SDL cannot release; only that library is exempt.
      {"LSAN_OPTIONS", "suppressions=" + dir.file("lsan.supp")}};
  env.insert(env.end(), more.begin(), more.end());
  const std::string suppressions = "leak:libdbus-1.so\n";
  rel::write_bytes(dir.file("lsan.supp"), std::vector<uint8_t>(suppressions.begin(), suppressions.end()));
  ASSERT_TRUE(rel::start_on_pty(pty, {rel::disk_program("quillmar")}, dir.path(), env, before));
  ASSERT_TRUE(rel::read_until(
      pty, [](const std::string& out) { return has(out, "2: Sound Blaster"); }, 20))
      << pty.out;
  ASSERT_EQ(write(pty.master, "2", 1), 1);
}

// Ten Alt+Enter presses on the software-mixed card under a virtual X server without a window
// manager (where SDL waits a tenth of a second at every toggle for an answer that never comes),
// SDL's dummy audio taking the sound at the card's pace: the ring never runs dry, the window's
// opening included.
TEST(DesktopProgram, TenFullScreenTogglesOnTheSoftwareMixedCardWithoutAnUnderrun) {
  desktop_test::VirtualDisplay x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  const termios before = rel::cooked_settings();
  rel::Pty pty;
  start_in_window(pty, x, dir, before, {{"QUILLMAR_STATS", "1"}});
  if (HasFatalFailure()) return;
  // The window opens at the intro's first zoom; then one toggle every 0.6 s.
  Display* d = XOpenDisplay(x.name().c_str());
  ASSERT_NE(d, nullptr);
  Window w = 0;
  for (int i = 0; i < 300 && !w; ++i) {
    rel::read_until(
        pty, [](const std::string&) { return false; }, 0.1);
    w = desktop_test::find_window_named(d, DefaultRootWindow(d), "quillmar");
  }
  ASSERT_NE(w, 0u) << "the window never opened";
  rel::read_until(
      pty, [](const std::string&) { return false; }, 0.5);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);  // no window manager to give it the keys
  XSync(d, False);
  XCloseDisplay(d);
  for (int i = 0; i < 10; ++i) {
    rel::read_until(
        pty, [](const std::string&) { return false; }, 0.6);
    ASSERT_EQ(std::system(("DISPLAY=" + x.name() + " xdotool key alt+Return").c_str()), 0);
  }
  rel::read_until(
      pty, [](const std::string&) { return false; }, 0.6);
  ASSERT_EQ(kill(pty.pid, SIGTERM), 0);
  const rel::Exit e = rel::wait_for(pty, 30);
  EXPECT_TRUE(e.exited(0)) << e.describe() << "\n" << e.out;
  unsigned long long frames = 0, late = 0;
  unsigned underruns = 0;
  const size_t stats = e.out.find("quillmar stats: ");
  ASSERT_NE(stats, std::string::npos) << e.out;
  ASSERT_EQ(std::sscanf(e.out.c_str() + stats, "quillmar stats: frames=%llu late_frames=%llu underruns=%u",
                        &frames, &late, &underruns),
            3);
  std::printf("ten toggles: %llu frames, %llu late, %u underruns\n", frames, late, underruns);
#ifndef __SANITIZE_THREAD__
  EXPECT_EQ(underruns, 0u);
#else
  // Under TSan the program runs several times slower, most frames late: the run is here for the
  // pump thread's races; the ring's figure belongs to the other builds.
  (void)underruns;
#endif
  EXPECT_GT(frames, 6u * 70) << "the window was up through the toggles";
}

// Esc pressed for 30 ms in the menu, through a virtual X server as a keyboard would, ends the disk
// with its exit fade and closing text: port 60h shows the key while it is held, and the menu
// loop looks at it every 10 ms. The intro is the test disk's quick one (the menu at about 16 s).
TEST(DesktopProgram, AThirtyMillisecondEscInTheMenuEndsTheDisk) {
  desktop_test::VirtualDisplay x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  rel::write_bytes(dir.file(resources::kIntroModuleName), disktest::module_bytes(disktest::intro_module()));
  const termios before = rel::cooked_settings();
  rel::Pty pty;
  start_in_window(pty, x, dir, before);
  if (HasFatalFailure()) return;
  const std::string focus =
      "DISPLAY=" + x.name() + " xdotool search --sync --name '^quillmar$' windowfocus --sync";
  ASSERT_EQ(std::system(focus.c_str()), 0);
#ifndef __SANITIZE_THREAD__
  const double intro_s = 22;  // the intro takes about 15.6 s
#else
  const double intro_s = 60;  // several times slower under TSan, frames late
#endif
  rel::read_until(
      pty, [](const std::string&) { return false; }, intro_s);
  const std::string press =
      "DISPLAY=" + x.name() + " xdotool keydown --delay 0 Escape sleep 0.03 keyup --delay 0 Escape";
  ASSERT_EQ(std::system(press.c_str()), 0);
  const rel::Exit e = rel::wait_for(pty, 30);
  EXPECT_TRUE(e.exited(0)) << e.describe() << "\n" << e.out;
  EXPECT_TRUE(has(e.out, "Zelkhamora")) << "the closing text: " << e.out;
}

INSTANTIATE_TEST_SUITE_P(BothCards, SigtermMidIntro,
                         ::testing::Values(StopCase{1, SIGTERM, 1}, StopCase{2, SIGTERM, 1},
                                           StopCase{1, SIGTERM, 2}, StopCase{2, SIGHUP, 2}),
                         [](const ::testing::TestParamInfo<StopCase>& p) {
                           return "Device" + std::to_string(p.param.device) +
                                  (p.param.signal == SIGHUP ? "Hup" : "Term") + "Times" +
                                  std::to_string(p.param.count);
                         });

}  // namespace
