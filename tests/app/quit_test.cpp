// The host's own way out (window closed, Ctrl+C, SIGTERM), at any moment of a run: the program
// stops at once but in order. Each case runs the program in a child process of its own, on a
// simulated PC whose host asks to quit at a given virtual time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "common/forwarding_host.h"
#include "platform/sim/sim_host.h"
#include "support/disk_fixture.h"

namespace {

// The simulated PC, with a listener who closes the window at `quit_at_us`.
class QuittingHost final : public testhost::ForwardingHost {
 public:
  QuittingHost(sim::SimHost& inner, uint64_t quit_at_us) : ForwardingHost(inner), quit_at_us_(quit_at_us) {}
  bool console_key_waiting() override { return checked(inner_.console_key_waiting()); }
  uint8_t console_read_key() override { return checked(inner_.console_read_key()); }
  uint8_t keyboard_data_port() override { return checked(inner_.keyboard_data_port()); }
  void pause_ms(uint32_t ms) override {
    inner_.pause_ms(ms);
    checked(0);
  }
  uint8_t input_status() override { return checked(inner_.input_status()); }

 private:
  template <typename T>
  T checked(T v) {
    if (!quit_sent_ && inner_.time_us() >= quit_at_us_) {
      quit_sent_ = true;  // the window closes once
      throw pc::QuitRequest{};
    }
    return v;
  }
  uint64_t quit_at_us_;
  bool quit_sent_ = false;
};

struct Outcome {
  int status = -1;
  std::string console;
  std::vector<std::string> log;
  size_t count(const std::string& text) const {  // log lines holding `text`
    return size_t(std::count_if(log.begin(), log.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
};

// Runs the program in a child process and brings back what it printed and logged.
Outcome run_quitting(const std::string& keys, double quit_at_s) {
  disktest::TempDir dir;
  disktest::write_disk(dir.path());
  const std::string result = dir.file("result");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 99;
    std::string console;
    std::vector<std::string> log;
    if (chdir(dir.path().c_str()) == 0) {
      sim::Options o;
      o.keys = keys;
      o.console_to_stdout = false;
      sim::SimHost host(o);
      host.install();
      QuittingHost quitting(host, uint64_t(quit_at_s * 1e6));
      pc::install_host(&quitting);
      try {
        status = app::run_disk();
      } catch (...) {
        status = 98;  // nothing may get past the program
      }
      pc::install_host(&host);
      console = host.console_output();
      log = host.log_lines();
    }
    std::FILE* f = std::fopen(result.c_str(), "wb");
    std::fprintf(f, "%d\n%zu\n", status, console.size());
    std::fwrite(console.data(), 1, console.size(), f);
    for (const std::string& l : log) std::fprintf(f, "%s\n", l.c_str());
    std::fclose(f);
    _exit(0);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  Outcome out;
  const std::vector<uint8_t> bytes = disktest::read_file(result);
  const std::string text(bytes.begin(), bytes.end());
  // status, console size, the console's bytes, then the log a line each
  const size_t nl1 = text.find('\n'), nl2 = text.find('\n', nl1 + 1);
  if (nl1 == std::string::npos || nl2 == std::string::npos) return out;
  out.status = std::atoi(text.substr(0, nl1).c_str());
  const size_t size = std::strtoull(text.substr(nl1 + 1, nl2 - nl1 - 1).c_str(), nullptr, 10);
  out.console = text.substr(nl2 + 1, size);
  for (size_t at = nl2 + 1 + size, nl; at < text.size() && (nl = text.find('\n', at)) != std::string::npos;
       at = nl + 1)
    out.log.push_back(text.substr(at, nl - at));
  return out;
}

const std::string kMenu = "\n\n    Select Sound Device\n\n   1: Gravis Ultra Sound\n   2: Sound Blaster\n";

struct QuitCase {
  const char* name;
  std::string keys;
  double quit_at_s;
  size_t graphics_modes;  // mode sets before the return to text mode
};

class Quit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(Quit, StopsAtOnceInOrderWithTheClosingText) {
  const QuitCase& c = GetParam();
  const Outcome o = run_quitting(c.keys, c.quit_at_s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.console, kMenu + disktest::greeting(2) + disktest::closing_text());
  EXPECT_EQ(o.count("\"mode\""), c.graphics_modes + 1);
  // From the quit on: music off, the module released, text mode; no fade, no further frame.
  std::vector<std::string> after;
  for (const std::string& l : o.log) {
    double t = -1;
    std::sscanf(l.c_str(), "{\"t\":%lf", &t);
    if (t < c.quit_at_s * 1000) continue;
    EXPECT_LT(t, c.quit_at_s * 1000 + 15) << "at once: " << l;
    const size_t e = l.find("\"event\":\"");
    const std::string name = l.substr(e + 9, l.find('"', e + 9) - e - 9);
    if (name == "row") continue;  // the tick already under way
    after.push_back(name == "mode" ? "mode " + l.substr(l.find("\"mode\":\"") + 8, 3) : name);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"play_stop", "mode 03h"}));
}

INSTANTIATE_TEST_SUITE_P(Moments, Quit,
                         ::testing::Values(QuitCase{"BeforeTheIntroStarts", "0.1:2", 0.3, 0},
                                           QuitCase{"DuringTheZoom", "0.1:2", 1.5, 1},
                                           QuitCase{"DuringTheFlyIn", "0.1:2", 13.0, 2},
                                           QuitCase{"InTheMenu", "0.1:2,16.5:down,17:enter", 20.0, 2},
                                           QuitCase{"DuringTheExitFade", "0.1:2,17:esc", 19.0, 2}),
                         [](const ::testing::TestParamInfo<QuitCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(Quit, AtTheDeviceMenuJustEnds) {
  const Outcome o = run_quitting("5:x", 0.2);  // a key that comes too late
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.console, kMenu);
  EXPECT_EQ(o.count("\"mode\""), 0u);
  EXPECT_EQ(o.count("\"module_load\""), 0u);
}

}  // namespace
