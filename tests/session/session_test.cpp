// The desktop program in a user's own session: its sound through a PulseAudio server started as a
// login starts one (a private runtime folder and home), into a null sink whose monitor is
// recorded; its window through a Wayland compositor (weston's X11 backend inside Xvfb). Every
// part is started here; a missing one is a failure (scripts/setup.sh installs them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../desktop/x_display.h"
#include "support/disk_fixture.h"
#include "support/reliability.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A private runtime folder (mode 700) and home, as a login session gives its user.
struct Session {
  disktest::TempDir dir;
  std::string runtime = dir.file("run"), home = dir.file("home");
  Session() {
    mkdir(runtime.c_str(), 0700);
    mkdir(home.c_str(), 0755);
  }
  Env env() const { return {{"XDG_RUNTIME_DIR", runtime}, {"HOME", home}, {"PULSE_SERVER", ""}}; }
  // A short command run to its end in this session; its status.
  int run(const std::string& command) const {
    return std::system(
        ("env -u PULSE_SERVER XDG_RUNTIME_DIR=" + runtime + " HOME=" + home + " " + command).c_str());
  }
};

// A program left running until the end of the test, its output to a file.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const Env& env, const std::string& out_path) {
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) v.empty() ? unsetenv(k.c_str()) : setenv(k.c_str(), v.c_str(), 1);
      std::FILE* out = std::fopen(out_path.c_str(), "wb");
      if (out) dup2(fileno(out), 1);
      std::FILE* err = std::fopen((out_path + ".err").c_str(), "wb");
      if (err) dup2(fileno(err), 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool wait_for_s(const std::function<bool()>& ready, double bound_s) {
  for (double t = 0; t < bound_s; t += 0.05) {
    if (ready()) return true;
    pause_s(0.05);
  }
  return ready();
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// 16-bit stereo frames from a raw recording or a WAV file's data chunk.
std::vector<int16_t> samples_of(const std::string& bytes, bool wav) {
  size_t at = 0;
  if (wav) {
    const size_t data = bytes.find("data");
    if (data == std::string::npos) return {};
    at = data + 8;
  }
  std::vector<int16_t> s((bytes.size() - at) / 2);
  std::memcpy(s.data(), bytes.data() + at, s.size() * 2);
  return s;
}

// From the first sound on, over span_s: the loudest sample (of full scale) and the longest run of
// digital silence, both channels zero, in milliseconds.
struct Sound {
  double peak = 0, longest_gap_ms = 0, heard_s = 0;
  double gap_at_s = 0;  // where the longest gap ends, from the first sound
};
Sound measure(const std::vector<int16_t>& s, double span_s, int rate = 44100) {
  Sound m;
  const size_t frames = s.size() / 2;
  size_t first = 0;
  while (first < frames && s[first * 2] == 0 && s[first * 2 + 1] == 0) ++first;
  const size_t end = std::min(frames, first + size_t(span_s * rate));
  m.heard_s = double(end - first) / rate;
  size_t run = 0, longest = 0;
  for (size_t f = first; f < end; ++f) {
    const int l = s[f * 2], r = s[f * 2 + 1];
    m.peak = std::max(m.peak, std::max(std::abs(l), std::abs(r)) / 32768.0);
    run = l == 0 && r == 0 ? run + 1 : 0;
    if (run > longest) longest = run, m.gap_at_s = double(f - first) / rate;
  }
  m.longest_gap_ms = 1000.0 * double(longest) / rate;
  return m;
}

// Built with ASan: the session-bus and sound-server libraries keep blocks SDL cannot release.
Env leak_exemptions(const disktest::TempDir& dir) {
  const std::string text = "leak:libdbus-1.so\nleak:libpulse.so\nleak:libpulsecommon\n";
  rel::write_bytes(dir.file("lsan.supp"), std::vector<uint8_t>(text.begin(), text.end()));
  return {{"LSAN_OPTIONS", "suppressions=" + dir.file("lsan.supp")}};
}

Env joined(Env a, const Env& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The pulse server up, with a null sink as the default and its monitor recorded into `raw`.
class SoundServer {
 public:
  SoundServer(const Session& s, const std::string& raw)
      : server_({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1",
                 "--log-target=file:" + s.dir.file("pulse.log")},
                s.env(), s.dir.file("pulse.out")) {
    ok_ = wait_for_s([&] { return s.run("pactl info > /dev/null 2>&1") == 0; }, 15) &&
          s.run("pactl load-module module-null-sink sink_name=probe > /dev/null") == 0 &&
          s.run("pactl set-default-sink probe") == 0;
    if (ok_)
      recorder_ = std::make_unique<Background>(
          std::vector<std::string>{"parec", "-d", "probe.monitor", "--raw", "--format=s16le", "--rate=44100",
                                   "--channels=2"},
          s.env(), raw);
  }
  bool ok() const { return ok_; }
  void stop_recording() {
    if (recorder_) recorder_->stop();
  }

 private:
  Background server_;
  std::unique_ptr<Background> recorder_;
  bool ok_ = false;
};

// Each card plays through the user's sound server from the key to past the window's opening (the
// window comes up at about 8.5 s, the moment a card is likeliest to run dry): what reached the
// sink is music, and its silences are no longer than the module's own over the same span.
class ThroughASoundServer : public ::testing::TestWithParam<int> {};

TEST_P(ThroughASoundServer, TheCardPlaysWithoutAGap) {
  const int device = GetParam();
  constexpr double kSpanS = 12;
  desktop_test::VirtualDisplay x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
  Session session;
  rel::stage_disk(session.dir.path());
  const std::string raw = session.dir.file("sink.raw");
  SoundServer server(session, raw);
  ASSERT_TRUE(server.ok())
      << "the PulseAudio server did not come up with a null sink (scripts/setup.sh installs "
         "pulseaudio and pulseaudio-utils):\n"
      << read_file(session.dir.file("pulse.log")) << read_file(session.dir.file("pulse.out.err"));

  const Env env =
      joined(joined(session.env(), leak_exemptions(session.dir)), {{"SDL_AUDIODRIVER", "pulseaudio"},
                                                                   {"SDL_VIDEODRIVER", "x11"},
                                                                   {"DISPLAY", x.name()},
                                                                   {"WAYLAND_DISPLAY", ""},
                                                                   {"SDL_RENDER_DRIVER", "software"},
                                                                   {"SDL_FRAMEBUFFER_ACCELERATION", "0"},
                                                                   {"QUILLMAR_STATS", "1"}});
  rel::Pty pty;
  ASSERT_TRUE(rel::start_on_pty(pty, {rel::disk_program("quillmar")}, session.dir.path(), env,
                                rel::cooked_settings()));
  ASSERT_TRUE(rel::read_until(
      pty, [](const std::string& out) { return has(out, "2: Sound Blaster"); }, 20))
      << pty.out;
  const char key = char('0' + device);
  ASSERT_EQ(write(pty.master, &key, 1), 1);
  rel::read_until(
      pty, [](const std::string&) { return false; }, kSpanS + 2);
  ASSERT_EQ(kill(pty.pid, SIGTERM), 0);
  const rel::Exit e = rel::wait_for(pty, 30);
  server.stop_recording();
  EXPECT_TRUE(e.exited(0)) << e.describe() << "\n" << e.out;
  EXPECT_FALSE(has(e.out, "Sound Driver Error")) << e.out;

  const Sound heard = measure(samples_of(read_file(raw), false), kSpanS);
  const rel::SimRun sim =
      rel::run_sim(session.dir.path(), {"--keys", "0.1:" + std::string(1, key), "--until",
                                        std::to_string(int(kSpanS) + 2), "--wav", "module.wav"});
  const Sound own = measure(samples_of(read_file(session.dir.file("module.wav")), true), kSpanS);
  std::printf(
      "card %d through the server: peak %.2f, longest gap %.1f ms (ending %.3f s in) over %.1f s (the "
      "module's own %.1f ms)\n",
      device, heard.peak, heard.longest_gap_ms, heard.gap_at_s, heard.heard_s, own.longest_gap_ms);
  EXPECT_GE(heard.heard_s, kSpanS - 0.5) << "the sink heard the card for too short a time";
  EXPECT_GT(heard.peak, 0.1) << "what reached the sink is not the music";
  EXPECT_LE(heard.longest_gap_ms, own.longest_gap_ms + 5) << "the sound stopped while the card played";
}

INSTANTIATE_TEST_SUITE_P(BothCards, ThroughASoundServer, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "Device" + std::to_string(p.param);
                         });

// The colours that fill most of a picture of the menu, as the simulated PC shows it.
std::vector<uint32_t> main_colours(const std::string& png, double share) {
  const std::string ppm = png + ".ppm";
  if (std::system(("pngtopnm " + png + " > " + ppm).c_str()) != 0) return {};
  const std::string bytes = read_file(ppm);
  int w = 0, h = 0, maxval = 0, header = 0;
  if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &header) != 3 || maxval != 255) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + header + 1;
  std::map<uint32_t, size_t> count;
  for (int i = 0; i < w * h; ++i)
    ++count[uint32_t(p[i * 3]) << 16 | uint32_t(p[i * 3 + 1]) << 8 | p[i * 3 + 2]];
  std::vector<std::pair<size_t, uint32_t>> by_count;
  for (const auto& [c, n] : count) by_count.push_back({n, c});
  std::sort(by_count.rbegin(), by_count.rend());
  std::vector<uint32_t> out;
  for (const auto& [n, c] : by_count)
    if (double(n) >= share * w * h) out.push_back(c);
  return out;
}

// The window through Wayland: opened on weston (the program can reach no X server), the intro
// played to the finished menu, whose colours the compositor's screen shows, and the disk ended in
// order by SIGTERM, to its closing text.
TEST(ThroughWayland, TheDiskPlaysToTheMenu) {
  desktop_test::VirtualDisplay x(1024, 768);
  ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
  Session session;
  rel::stage_disk(session.dir.path());
  const std::string socket = "quillmar-test";
  Background weston({"weston", "--backend=x11-backend.so", "--socket=" + socket, "--width=1024",
                     "--height=768", "--idle-time=0", "--use-pixman"},
                    joined(session.env(), {{"DISPLAY", x.name()}, {"WAYLAND_DISPLAY", ""}}),
                    session.dir.file("weston.log"));
  struct stat st {};
  ASSERT_TRUE(wait_for_s([&] { return stat((session.runtime + "/" + socket).c_str(), &st) == 0; }, 15))
      << "weston did not come up (scripts/setup.sh installs it):\n"
      << read_file(session.dir.file("weston.log.err"));

  // The menu as the simulated PC shows it, a second after it takes its first key.
  const double menu_ms = rel::menu_start_ms(session.dir.path(), 1);
  const long menu_frame = long((menu_ms + 1000) * 35043 / 500 / 1000);
  const rel::SimRun sim =
      rel::run_sim(session.dir.path(), {"--keys", "0.1:1", "--until", std::to_string(int(menu_ms / 1000) + 3),
                                        "--frames", std::to_string(menu_frame), "--out", "shots"});
  char name[64];
  std::snprintf(name, sizeof name, "shots/frame-%06ld.png", menu_frame);
  const std::vector<uint32_t> colours = main_colours(session.dir.file(name), 0.02);
  ASSERT_GE(colours.size(), 3u) << "the menu's picture from the simulated PC: " << sim.exit.describe();

  // Built with ASan: SDL unloads the Wayland libraries (the client library, xkbcommon, libdecor)
  // at exit, after which LeakSanitizer can name none of the blocks they keep, so it cannot exempt
  // them; the program's own memory is checked by the desktop tests over X11.
  const Env env = joined(joined(session.env(), {{"ASAN_OPTIONS", "detect_leaks=0"}}),
                         {{"WAYLAND_DISPLAY", socket},
                          {"SDL_VIDEODRIVER", "wayland"},
                          {"DISPLAY", ""},
                          {"SDL_AUDIODRIVER", "dummy"},
                          {"SDL_RENDER_DRIVER", "software"},
                          {"SDL_FRAMEBUFFER_ACCELERATION", "0"}});
  rel::Pty pty;
  ASSERT_TRUE(rel::start_on_pty(pty, {rel::disk_program("quillmar")}, session.dir.path(), env,
                                rel::cooked_settings()));
  ASSERT_TRUE(rel::read_until(
      pty, [](const std::string& out) { return has(out, "2: Sound Blaster"); }, 20))
      << pty.out;
  ASSERT_EQ(write(pty.master, "1", 1), 1);
  rel::read_until(
      pty, [](const std::string&) { return false; }, menu_ms / 1000);

  // Where the menu's colours are on the compositor's screen, and how much of each: looked at
  // twice a second until each fills a part of the screen (the desktop's intro, in real time, may
  // end a little after the simulated one).
  std::map<uint32_t, size_t> found;
  desktop_test::Screenshot::Box box;
  const auto menu_shown = [&] {
    const desktop_test::Screenshot shot = desktop_test::take_screenshot(x.name());
    found.clear();
    box = {shot.width, shot.height, -1, -1};
    for (int y = 0; y < shot.height; ++y)
      for (int xx = 0; xx < shot.width; ++xx)
        if (std::find(colours.begin(), colours.end(), shot.at(xx, y)) != colours.end()) {
          ++found[shot.at(xx, y)];
          box.x0 = std::min(box.x0, xx), box.y0 = std::min(box.y0, y);
          box.x1 = std::max(box.x1, xx), box.y1 = std::max(box.y1, y);
        }
    return std::all_of(colours.begin(), colours.end(), [&](uint32_t c) { return found[c] >= 500; });
  };
  bool shown = false;
  for (int i = 0; i < 30 && !shown; ++i) {
    shown = menu_shown();
    if (!shown)
      rel::read_until(
          pty, [](const std::string&) { return false; }, 0.5);
  }
  for (const uint32_t c : colours)
    EXPECT_GE(found[c], 500u) << "the menu's colour " << std::hex << c << " is not on the screen";
  ASSERT_FALSE(box.empty()) << pty.out;
  EXPECT_GE(box.w(), 320) << "the window is smaller than the picture";

  // Ended as a session ends it: in order, to the closing text.
  ASSERT_EQ(kill(pty.pid, SIGTERM), 0);
  const rel::Exit e = rel::wait_for(pty, 30);
  EXPECT_TRUE(e.exited(0)) << e.describe() << "\n" << e.out;
  EXPECT_TRUE(has(e.out, "Hope you like it !")) << "the closing text:\n" << e.out;
  EXPECT_FALSE(has(e.out, "cannot open a window")) << e.out;
}

}  // namespace
