// The real window under a virtual X server: what it shows, how it answers keys and a close, and
// how little it costs while the program only waits.
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/desktop/desktop_host.h"
#include "platform/pc.h"
#include "platform/retrace_clock.h"
#include "x_display.h"

// SDL's session-bus connection (for the screen saver) leaves libdbus's own allocations behind at
// exit, which SDL 2.26 cannot release; they are not the host's. Mesa's software OpenGL driver
// (swrast_dri.so, loaded when the host asks OpenGL which renderer it has) keeps an allocation of
// its own past its unloading; the driver is held loaded below so that the leak checker can name
// it, and only that library is exempt.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:swrast_dri.so\n"; }
// The OpenGL test draws through Mesa's driver for a whole window and its textures; what Mesa
// keeps from that is not counted either.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

#ifdef QUILL_MESA_SWRAST
// Mesa unloads its driver when the renderer goes; held here, the driver stays for the leak
// checker to name at exit.
[[maybe_unused]] const void* const kMesaDriverHeld = dlopen(QUILL_MESA_SWRAST, RTLD_NOW | RTLD_NODELETE);
#endif

namespace {

using desktop::DesktopHost;
using desktop_test::Screenshot;
using desktop_test::VirtualDisplay;

// The program's retrace wait, as the display layer does it.
void wait_retrace() {
  pc::disable_interrupts();
  while (pc::inb(pc::kInputStatus1) & 0x08) {
  }
  while (!(pc::inb(pc::kInputStatus1) & 0x08)) {
  }
  pc::enable_interrupts();
}

void set_dac(uint8_t entry, uint8_t r, uint8_t g, uint8_t b) {
  pc::outb(pc::kDacWriteIndex, entry);
  pc::outb(pc::kDacData, r);
  pc::outb(pc::kDacData, g);
  pc::outb(pc::kDacData, b);
}

constexpr uint32_t rgb(uint8_t r6, uint8_t g6, uint8_t b6) {
  return uint32_t(pc::dac_to_8bit(r6)) << 16 | uint32_t(pc::dac_to_8bit(g6)) << 8 | pc::dac_to_8bit(b6);
}

bool near(uint32_t a, uint32_t b) {  // the last smoothing step may round a channel by one
  for (int s = 0; s < 24; s += 8) {
    const int d = int(a >> s & 0xFF) - int(b >> s & 0xFF);
    if (d < -1 || d > 1) return false;
  }
  return true;
}

// The colours at the centres of the four quadrants of a box, clockwise from the top left.
struct Quadrants {
  uint32_t top_left, top_right, bottom_right, bottom_left;
};
Quadrants quadrants(const Screenshot& s, const Screenshot::Box& b) {
  const int xl = b.x0 + b.w() / 4, xr = b.x0 + 3 * b.w() / 4, yt = b.y0 + b.h() / 4,
            yb = b.y0 + 3 * b.h() / 4;
  return {s.at(xl, yt), s.at(xr, yt), s.at(xr, yb), s.at(xl, yb)};
}
bool quadrants_near(const Quadrants& a, const Quadrants& b) {
  return near(a.top_left, b.top_left) && near(a.top_right, b.top_right) &&
         near(a.bottom_right, b.bottom_right) && near(a.bottom_left, b.bottom_left);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
    setenv("DISPLAY", x_.name().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_RENDER_DRIVER");
    null_fd_ = open("/dev/null", O_WRONLY);
    host_ = std::make_unique<DesktopHost>(desktop::HostOptions{-1, null_fd_, "UTF-8"});
    pc::install_host(host_.get());
  }
  void TearDown() override {
    host_.reset();
    if (null_fd_ >= 0) close(null_fd_);
  }

  // Keeps the program's frames running (as a scene would) until the screen shows what `want`
  // accepts, for at most three seconds; returns the last screenshot.
  template <typename Want>
  Screenshot await_screen(Want want) {
    Screenshot s;
    for (int i = 0; i < 60; ++i) {
      wait_retrace();
      pc::pause_ms(40);
      s = desktop_test::take_screenshot(x_.name());
      if (want(s)) break;
    }
    return s;
  }

  void shows_both_modes(const char* renderer);

  VirtualDisplay x_;
  int null_fd_ = -1;
  std::unique_ptr<DesktopHost> host_;
};

// Mode 13h: 200 rows shown twice, at 4:3; then the unchained mode showing the page the start
// address names. The colours are the DAC's six-bit values widened as the card does.
void WindowTest::shows_both_modes(const char* renderer) {
  EXPECT_FALSE(host_->window_open());
  pc::bios_set_mode(0x13);
  ASSERT_TRUE(host_->window_open());
  EXPECT_EQ(host_->renderer_name(), renderer);
  set_dac(1, 63, 0, 0);
  set_dac(2, 0, 42, 0);
  set_dac(3, 0, 0, 21);
  set_dac(4, 63, 63, 10);
  for (uint32_t y = 0; y < 200; ++y)
    for (uint32_t x = 0; x < 320; ++x)
      pc::write8(pc::kVideoWindow + 320 * y + x, uint8_t(y < 100 ? (x < 160 ? 1 : 2) : (x < 160 ? 4 : 3)));
  const Quadrants want13{rgb(63, 0, 0), rgb(0, 42, 0), rgb(0, 0, 21), rgb(63, 63, 10)};
  Screenshot s = await_screen([&](const Screenshot& shot) {
    const auto b = shot.lit_box();
    return b.w() > 0 && quadrants_near(quadrants(shot, b), want13);
  });
  Screenshot::Box box = s.lit_box();
  EXPECT_EQ(box.w(), 640);  // the window's first size on a 1024 x 768 screen, all picture
  EXPECT_EQ(box.h(), 480);
  EXPECT_TRUE(quadrants_near(quadrants(s, box), want13));
  EXPECT_EQ(box.w() * 3, box.h() * 4);

  // Another part of the program starts and stops SDL's sound: the window carries on.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);

  // Unchained: page 0 all one colour, page 1 in quadrants, the start address on page 1.
  pc::outw(pc::kCrtcIndex, 0x4009);
  pc::outw(pc::kCrtcIndex, 0x0014);
  pc::outw(pc::kCrtcIndex, 0xE317);
  pc::outw(pc::kSeqIndex, 0x0604);
  for (uint32_t o = 0; o < 0x10000; o += 4) pc::write32(pc::kVideoWindow + o, 0);
  set_dac(5, 63, 63, 63);
  set_dac(6, 10, 20, 63);
  set_dac(7, 63, 30, 0);
  set_dac(8, 0, 63, 63);
  set_dac(9, 40, 0, 40);
  for (uint32_t o = 0; o < 32000; ++o) pc::write8(pc::kVideoWindow + o, 5);
  for (uint32_t row = 0; row < 400; ++row)
    for (uint32_t b = 0; b < 80; ++b)
      pc::write8(0xA8000 + 80 * row + b, uint8_t(row < 200 ? (b < 40 ? 6 : 7) : (b < 40 ? 9 : 8)));
  pc::outw(pc::kCrtcIndex, 0x000D);
  pc::outw(pc::kCrtcIndex, 0x800C);
  const Quadrants want_planar{rgb(10, 20, 63), rgb(63, 30, 0), rgb(0, 63, 63), rgb(40, 0, 40)};
  s = await_screen(
      [&](const Screenshot& shot) { return quadrants_near(quadrants(shot, shot.lit_box()), want_planar); });
  box = s.lit_box();
  EXPECT_EQ(box.w(), 640);
  EXPECT_EQ(box.h(), 480);
  EXPECT_TRUE(quadrants_near(quadrants(s, box), want_planar));

  pc::bios_set_mode(0x03);
  EXPECT_FALSE(host_->window_open());
  s = desktop_test::take_screenshot(x_.name());
  EXPECT_TRUE(s.lit_box().empty()) << "the window is gone";
}

// Under Xvfb OpenGL draws on the CPU, so the host takes SDL's software renderer: one nearest step.
TEST_F(WindowTest, ShowsTheCardsPictureInBothModes) { shows_both_modes("software"); }

// The path of a machine with a graphics card: nearest to an integer multiple, then linear.
TEST_F(WindowTest, ShowsTheCardsPictureInBothModesThroughOpenGl) {
  setenv("SDL_RENDER_DRIVER", "opengl", 1);
  if (__lsan_disable) __lsan_disable();
  shows_both_modes("opengl");
  host_.reset();
  if (__lsan_enable) __lsan_enable();
}

// Keys typed into the window (through the X server, as a keyboard would) reach the console and
// port 60h; Alt+Enter is the host's own and switches to full screen.
TEST_F(WindowTest, TypedKeysReachTheConsoleAndThePort) {
  pc::bios_set_mode(0x13);
  set_dac(1, 63, 63, 63);
  for (uint32_t o = 0; o < 64000; ++o) pc::write8(pc::kVideoWindow + o, 1);
  await_screen([](const Screenshot& shot) { return shot.lit_box().w() == 640; });
  const std::string cmd = "DISPLAY=" + x_.name() +
                          " xdotool search --sync --name '^quillmar$' windowfocus --sync"
                          " && DISPLAY=" +
                          x_.name() + " xdotool key Up plus c Escape alt+Return";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // xdotool lets each key go at once after pressing it: port 60h, read every 10 ms, shows what
  // was sent by each read (a make code only if a read fell inside its press), never Enter.
  std::vector<uint8_t> bytes, makes;
  uint8_t port = 0;
  for (int i = 0; i < 300 && (bytes.size() < 5 || port != (0x38 | 0x80)); ++i) {
    pc::pause_ms(10);
    while (pc::console_key_waiting()) bytes.push_back(pc::console_read_key());
    port = pc::keyboard_data_port();
    if (!(port & 0x80) && (makes.empty() || makes.back() != port)) makes.push_back(port);
  }
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0x48, '+', 'c', 27}));
  EXPECT_EQ(port, 0x38 | 0x80) << "the last key let go is Alt";
  EXPECT_EQ(std::find(makes.begin(), makes.end(), 0x1C), makes.end())
      << "Enter of Alt+Enter never reached the port";
  EXPECT_FALSE(pc::console_key_waiting());
  // Without a window manager the X server keeps the window's size; what is asked of SDL shows.
  EXPECT_TRUE(host_->fullscreen()) << "Alt+Enter switches to full screen";
  pc::bios_set_mode(0x03);
  EXPECT_FALSE(host_->window_open());
}

// Esc pressed through the X server while the program reads port 60h as the menu loop does (a
// read, then a 10 ms pause): a press held 30 ms is seen every time. The key's make and break
// reach the port at their own times, so a press of no length at all is most often missed; how
// often is printed, not held to.
int esc_presses_seen(const std::string& display, const char* hold, int presses) {
  int seen = 0;
  for (int i = 0; i < presses; ++i) {
    const std::string cmd =
        "DISPLAY=" + display + " xdotool keydown --delay 0 Escape " + hold + " keyup --delay 0 Escape";
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    EXPECT_GT(child, 0);
    if (child <= 0) return seen;
    bool saw = false, done = false;
    int status = 0;
    for (int pass = 0; pass < 300 && !(done && pc::keyboard_data_port() == 0x81); ++pass) {
      saw |= pc::keyboard_data_port() == 0x01;
      pc::pause_ms(10);
      if (!done && waitpid(child, &status, WNOHANG) == child) done = true;
    }
    if (!done) waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    EXPECT_EQ(pc::keyboard_data_port(), 0x81) << "Esc let go";
    seen += saw;
    pc::pause_ms(20);
  }
  return seen;
}

TEST_F(WindowTest, AnEscPressHeldThirtyMillisecondsIsSeenEveryTime) {
  pc::bios_set_mode(0x13);
  await_screen([](const Screenshot& shot) { return shot.lit_box().w() == 640; });
  const std::string focus =
      "DISPLAY=" + x_.name() + " xdotool search --sync --name '^quillmar$' windowfocus --sync";
  ASSERT_EQ(std::system(focus.c_str()), 0);
  EXPECT_EQ(esc_presses_seen(x_.name(), "sleep 0.03", 20), 20);
  std::printf("presses of no length seen: %d of 20\n", esc_presses_seen(x_.name(), "", 20));
  pc::bios_set_mode(0x03);
}

void press_alt_enter(DesktopHost& host) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.scancode = SDL_SCANCODE_RETURN;
  e.key.keysym.mod = KMOD_LALT;
  host.handle_event(e);
  e.type = SDL_KEYUP;
  host.handle_event(e);
}

// Full screen and back, again and again, under an X server without a window manager, which
// grants no full screen: SDL believes the window has the screen's size, but the picture follows
// the window's real size, whole and at 4:3, never drawn at the screen's size and cropped.
TEST_F(WindowTest, ThePictureFollowsTheWindowsRealSizeThroughFullScreenToggles) {
  pc::bios_set_mode(0x13);
  set_dac(1, 63, 0, 0);
  set_dac(2, 0, 42, 0);
  set_dac(3, 0, 0, 21);
  set_dac(4, 63, 63, 10);
  for (uint32_t y = 0; y < 200; ++y)
    for (uint32_t x = 0; x < 320; ++x)
      pc::write8(pc::kVideoWindow + 320 * y + x, uint8_t(y < 100 ? (x < 160 ? 1 : 2) : (x < 160 ? 4 : 3)));
  const Quadrants want{rgb(63, 0, 0), rgb(0, 42, 0), rgb(0, 0, 21), rgb(63, 63, 10)};
  auto whole = [&want](const Screenshot& shot) {
    const auto b = shot.lit_box();
    return b.w() == 640 && b.h() == 480 && quadrants_near(quadrants(shot, b), want);
  };
  ASSERT_TRUE(whole(await_screen(whole)));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    press_alt_enter(*host_);
    EXPECT_EQ(host_->fullscreen(), i % 2 == 0);
    // A few frames for the toggle to show, then the picture as it stays.
    for (int f = 0; f < 10; ++f) wait_retrace();
    const Screenshot s = await_screen(whole);
    EXPECT_TRUE(whole(s)) << "lit " << s.lit_box().w() << " x " << s.lit_box().h();
  }
  pc::bios_set_mode(0x03);
}

// Closing the window ends the program in order: one QuitRequest from the next call, then the
// program's own way out runs without another.
TEST_F(WindowTest, ClosingTheWindowRequestsQuitOnce) {
  pc::bios_set_mode(0x13);
  await_screen([](const Screenshot&) { return true; });
  ASSERT_TRUE(desktop_test::close_window_named(x_.name(), "quillmar"));
  bool quit = false;
  for (int i = 0; i < 300 && !quit; ++i) {
    try {
      pc::pause_ms(10);
    } catch (const pc::QuitRequest&) {
      quit = true;
    }
  }
  ASSERT_TRUE(quit);
  for (int i = 0; i < 3; ++i) wait_retrace();  // the orderly shutdown's calls go through
  pc::pause_ms(20);
  pc::bios_set_mode(0x03);
  EXPECT_FALSE(host_->window_open());
}

// Ctrl+C typed into the window ends the disk as Ctrl+C in the terminal does.
TEST_F(WindowTest, CtrlCInTheWindowRequestsQuit) {
  pc::bios_set_mode(0x13);
  await_screen([](const Screenshot&) { return true; });
  const std::string cmd = "DISPLAY=" + x_.name() +
                          " xdotool search --sync --name '^quillmar$' windowfocus --sync"
                          " && DISPLAY=" +
                          x_.name() + " xdotool key ctrl+c";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  bool quit = false;
  for (int i = 0; i < 300 && !quit; ++i) {
    try {
      pc::pause_ms(10);
    } catch (const pc::QuitRequest&) {
      quit = true;
    }
  }
  EXPECT_TRUE(quit);
  EXPECT_FALSE(pc::console_key_waiting()) << "the program sees no key";
  pc::bios_set_mode(0x03);
}

// While the program only waits (retrace waits, 10 ms pauses, key polls) the host sleeps: a
// static picture is presented once, and the process uses a small fraction of a core.
// QUILL_IDLE_SECONDS sets the length of the measurement (5 s by default).
TEST_F(WindowTest, WaitingCostsAlmostNoCpu) {
  const char* env = std::getenv("QUILL_IDLE_SECONDS");
  const double seconds = env ? std::atof(env) : 5.0;
  pc::bios_set_mode(0x13);
  set_dac(1, 20, 40, 60);
  for (uint32_t o = 0; o < 64000; o += 3) pc::write8(pc::kVideoWindow + o, 1);
  await_screen([](const Screenshot& shot) { return shot.lit_box().w() == 640; });
  const uint64_t presented_before = host_->pictures_presented();
  const uint64_t retraces_before = host_->retraces_latched();

  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t passes = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
    wait_retrace();
    if (pc::console_key_waiting()) pc::console_read_key();
    (void)pc::keyboard_data_port();
    pc::pause_ms(10);
    ++passes;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  const auto cpu_s = [](const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double percent = 100.0 * (cpu_s(r1) - cpu_s(r0)) / wall;
  std::printf("idle loop: %.1f s, %llu passes, %llu retraces, %.2f %% of a core\n", wall,
              static_cast<unsigned long long>(passes),
              static_cast<unsigned long long>(host_->retraces_latched() - retraces_before), percent);
  EXPECT_LT(percent, 5.0);
  EXPECT_LE(host_->pictures_presented() - presented_before, 1u)
      << "an unchanged picture is not presented again";
  // One pass a retrace: the waits keep the 70 Hz pace in real time.
  EXPECT_GT(double(passes), 0.9 * wall * 70.086);
  EXPECT_LE(double(passes), wall * 70.086 + 1);
}

// The menu's way of waiting, 10 ms pauses: a pause wakes for a retrace only when that retrace
// brings a new picture. Nothing drawn, the host's thread sleeps once a pause and the frames
// count none drawn, none late; one pixel drawn every pause, every retrace's picture is presented
// (and the frames count it as drawn).
TEST_F(WindowTest, PausesWakeForARetraceOnlyWhenItBringsANewPicture) {
  pc::bios_set_mode(0x13);
  set_dac(1, 20, 40, 60);
  for (uint32_t o = 0; o < 64000; o += 3) pc::write8(pc::kVideoWindow + o, 1);
  await_screen([](const Screenshot& shot) { return shot.lit_box().w() == 640; });
  const auto run = [&](bool draw) {
    struct {
      double sleeps_per_pause, presents_per_retrace, drawn_per_frame, late_per_drawn;
    } r{};
    host_->count_frames_from(pc::time_us());
    const DesktopHost::FrameStats before = host_->frame_stats();
    const uint64_t presents = host_->pictures_presented(), retraces = host_->retraces_latched();
    rusage r0{}, r1{};
    getrusage(RUSAGE_THREAD, &r0);
    constexpr int kPauses = 150;
    for (int i = 0; i < kPauses; ++i) {
      if (draw) pc::write8(pc::kVideoWindow + 3 * uint32_t(i) + 1, 1);  // one more lit pixel each pause
      (void)pc::keyboard_data_port();
      pc::pause_ms(10);
    }
    getrusage(RUSAGE_THREAD, &r1);
    const DesktopHost::FrameStats& after = host_->frame_stats();
    const double frames = double(after.frames - before.frames), drawn = double(after.drawn - before.drawn);
    r.sleeps_per_pause = double(r1.ru_nvcsw - r0.ru_nvcsw) / kPauses;
    r.presents_per_retrace =
        double(host_->pictures_presented() - presents) / double(host_->retraces_latched() - retraces);
    r.drawn_per_frame = frames > 0 ? drawn / frames : -1;
    r.late_per_drawn = drawn > 0 ? double(after.late - before.late) / drawn : 0;
    return r;
  };
  // The window's own events after it opened (shown, exposed, focus) may still come and be drawn
  // for: they are taken first.
  for (int i = 0; i < 30; ++i) pc::pause_ms(10);
  const auto still = run(false);
  EXPECT_LT(still.sleeps_per_pause, 1.3) << "no wake-up for the retraces";
  EXPECT_EQ(still.presents_per_retrace, 0.0);
  EXPECT_EQ(still.drawn_per_frame, 0.0);
  const auto drawing = run(true);
  EXPECT_GT(drawing.sleeps_per_pause, 2.0) << "each retrace's picture taken on time";
  EXPECT_GT(drawing.presents_per_retrace, 0.9);
  EXPECT_GT(drawing.drawn_per_frame, 0.9);
  EXPECT_LT(drawing.late_per_drawn, 0.1);  // loose: a loaded machine wakes some late
}

// A picture that changes every frame is presented every frame.
TEST_F(WindowTest, EveryChangedFrameIsPresented) {
  pc::bios_set_mode(0x13);
  for (uint32_t o = 0; o < 64000; ++o) pc::write8(pc::kVideoWindow + o, 1);
  for (int i = 0; i < 6; ++i) wait_retrace();  // the window has settled
  pc::pause_ms(0);
  const uint64_t before = host_->pictures_presented();
  for (uint8_t i = 0; i < 30; ++i) {
    wait_retrace();
    set_dac(1, i, i, i);  // a fade step right after the retrace: in that frame's picture
  }
  pc::pause_ms(20);
  const uint64_t shown = host_->pictures_presented() - before;
  EXPECT_GE(shown, 25u);  // a loaded machine may merge a step or two into one frame
  EXPECT_LE(shown, 31u);
}

// Before the device menu an X server that answers is enough: SDL's video (tens of milliseconds)
// comes up with the window. One that does not answer is no display.
TEST_F(WindowTest, TheDisplayCheckAsksTheXServerOnly) {
  unsetenv("SDL_VIDEODRIVER");
  std::string error;
  EXPECT_TRUE(host_->check_display(error)) << error;
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
  pc::bios_set_mode(0x13);
  EXPECT_TRUE(host_->window_open());
  pc::bios_set_mode(0x03);
  setenv("DISPLAY", ":97531", 1);
  EXPECT_FALSE(host_->check_display(error));
  EXPECT_FALSE(error.empty());
}

// Without a display there is no window: one line on standard error, then the same orderly way
// out as a closed window.
// SDL, left to choose, ends on its off-screen driver then: that is no display either.
TEST(NoDisplay, ModeSetSaysSoAndRequestsQuit) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);  // nor a Wayland compositor
  for (const char* driver : {"x11", ""}) {
    if (*driver)
      setenv("SDL_VIDEODRIVER", driver, 1);
    else
      unsetenv("SDL_VIDEODRIVER");
    const int null_fd = open("/dev/null", O_WRONLY);
    DesktopHost host({-1, null_fd, "UTF-8"});
    pc::install_host(&host);
    testing::internal::CaptureStderr();
    EXPECT_THROW(pc::bios_set_mode(0x13), pc::QuitRequest) << driver;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quillmar: cannot open a window"), std::string::npos) << err;
    EXPECT_FALSE(host.window_open());
    EXPECT_NO_THROW(pc::pause_ms(1));
    EXPECT_NO_THROW(pc::bios_set_mode(0x03));
    close(null_fd);
  }
}

}  // namespace
