// The whole disk on the simulated PC with a listener at the keys: from the device menu through
// the intro and all six songs, one after another by themselves, to the closing text, on either
// card; and a hundred song changes in a row with the memory in use the same at the tenth and the
// hundredth. Under the ASan build, LeakSanitizer checks every byte at the end of each run.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/app.h"
#include "common/forwarding_host.h"
#include "music/music.h"
#include "platform/sim/sim_host.h"
#include "resources/tables.h"
#include "support/disk_fixture.h"
#include "support/reliability.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator
#endif

namespace {

using Presses = std::vector<std::pair<double, std::string>>;

// Keys over the whole run, `m` seconds being the menu's start: volume, highlight and panels with
// the intro's music, Enter on song 0, then its panels, and pattern skips with the info panel
// and then the credits open while the songs give way to each other by themselves.
Presses listener(double m) {
  Presses p = {{m + 0.5, "+"},     {m + 0.6, "+"},     {m + 0.8, "-"},     {m + 1.0, "down"},
               {m + 1.3, "down"},  {m + 1.6, "up"},    {m + 2.0, "space"}, {m + 2.5, "c"},
               {m + 5.0, "c"},     {m + 7.0, "right"}, {m + 7.5, "left"},  {m + 8.0, "x"},
               {m + 8.5, "enter"}, {m + 11, "space"},  {m + 13, "c"},      {m + 15, "c"},
               {m + 16, "space"},  {m + 18, "down"},   {m + 19, "enter"},  {m + 20, "space"},
               {m + 21, "space"}};
  double t = m + 22;
  for (; t < m + 122; t += 2) p.push_back({t, "right"});
  p.push_back({t, "c"});
  for (t += 1; t < m + 200; t += 2) p.push_back({t, "right"});
  p.push_back({t, "c"});
  p.push_back({t + 2, "-"});
  p.push_back({t + 3, "left"});
  p.push_back({t + 4, "+"});
  return p;
}

class Soak : public ::testing::TestWithParam<int> {};

TEST_P(Soak, TheWholeDiskWithKeysToTheClosingText) {
  const int device = GetParam();
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  const double menu_s = rel::menu_start_ms(dir.path(), device) / 1000;
  Presses presses = {{0.1, std::to_string(device)}};
  for (const auto& p : listener(menu_s)) presses.push_back(p);

  const rel::SimRun r = rel::run_sim(dir.path(), {"--keys", rel::keys(presses), "--until", "7200"}, 600);

  ASSERT_TRUE(r.exit.exited(0)) << r.exit.describe();
  EXPECT_TRUE(r.exit.err.empty()) << r.exit.err;  // a sanitizer's report would be here
  EXPECT_EQ(r.exit.out, rel::device_menu() + rel::greeting(device) + rel::closing_text());

  std::vector<std::string> loaded;
  for (const rel::Event* e : r.events("module_load")) {
    EXPECT_EQ(e->field("ok"), "true") << e->field("file");
    loaded.push_back(e->field("file"));
  }
  EXPECT_EQ(loaded, std::vector<std::string>(rel::data_files().begin() + 1, rel::data_files().end()))
      << "the intro's music, song 0 by Enter, then each song after the one before";
  EXPECT_EQ(r.count("play_start"), 7u);
  EXPECT_EQ(r.count("play_stop"), 7u);
  std::vector<std::string> modes;
  for (const rel::Event* e : r.events("mode")) modes.push_back(e->field("mode"));
  EXPECT_EQ(modes, (std::vector<std::string>{"13h", "unchained", "03h"}));
  const auto volumes = r.events("volume");
  ASSERT_FALSE(volumes.empty());
  EXPECT_EQ(volumes.back()->field("value"), "0") << "the music fades out with the picture";
}

INSTANTIATE_TEST_SUITE_P(BothCards, Soak, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "Device" + std::to_string(p.param);
                         });

// --- the first sound -------------------------------------------------------------------------
// From the device key to the first sound the card plays, in virtual time: loading takes none,
// so this is the card's own latency and the music's first attack.
class FirstSound : public ::testing::TestWithParam<int> {};

TEST_P(FirstSound, ComesWithinAHundredAndFiftyMillisecondsOfTheKey) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  const std::string wav = dir.file("card.wav");
  const rel::SimRun r =
      rel::run_sim(dir.path(), {"--keys", "0.1:" + std::to_string(GetParam()), "--until", "1", "--wav", wav});
  ASSERT_TRUE(r.exit.exited(3)) << r.exit.describe();
  // The capture begins when the card opens, at the key; 16-bit stereo after a 44-byte header.
  const std::vector<uint8_t> bytes = rel::read_bytes(wav);
  ASSERT_GT(bytes.size(), 44u);
  size_t first = bytes.size();
  for (size_t i = 44; i + 1 < bytes.size(); i += 2)
    if (std::abs(int16_t(bytes[i] | bytes[i + 1] << 8)) > 64) {
      first = i;
      break;
    }
  ASSERT_LT(first, bytes.size()) << "the card played only silence";
  const double ms = double(first - 44) / 4 / 44.1;
  std::printf("first sound %.1f ms after the key\n", ms);
  EXPECT_LT(ms, 150);
}

INSTANTIATE_TEST_SUITE_P(BothCards, FirstSound, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "Device" + std::to_string(p.param);
                         });

// --- a hundred song changes --------------------------------------------------------------------
// Bytes of the heap in use now.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The bytes the simulated host holds for its log (it keeps every line, and logs each key read).
size_t log_bytes(const sim::SimHost& host) {
  const std::vector<std::string>& lines = host.log_lines();
  size_t n = lines.capacity() * sizeof(std::string);
  for (const std::string& l : lines)
    if (l.capacity() > std::string().capacity()) n += l.capacity() + 1;
  return n;
}

// The simulated PC with a look at the program's memory whenever a module starts playing: the
// heap in use less the host's own log, and the resident size. The program's events are not
// logged.
class WatchedHost final : public testhost::ForwardingHost {
 public:
  explicit WatchedHost(sim::SimHost& inner) : ForwardingHost(inner) { at_play_start.reserve(1000); }
  struct Sample {
    size_t heap = 0;
    long resident_kb = 0;
  };
  std::vector<Sample> at_play_start;

  void log(const char* event, std::initializer_list<pc::LogField>) override {
    if (std::string(event) == "play_start" && at_play_start.size() < at_play_start.capacity())
      at_play_start.push_back({heap_in_use() - log_bytes(inner_), resident_kb()});
  }
};

TEST(SongChanges, AHundredInARowKeepTheMemoryFlat) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  const double menu_s = rel::menu_start_ms(dir.path(), 2) / 1000;
  constexpr int kChanges = 100;
  // Down then Enter, every two seconds: songs 0, 1, ... 5, 0, ...; change 10 and change 100
  // both start song 3.
  Presses presses = {{0.1, "2"}};
  for (int i = 0; i < kChanges; ++i) {
    presses.push_back({menu_s + 0.5 + 2.0 * i, "down"});
    presses.push_back({menu_s + 0.55 + 2.0 * i, "enter"});
  }

  // The program runs in a child of this process, on a fresh machine of its own.
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fd[0]);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    sim::Options o;
    o.keys = rel::keys(presses);
    o.until_s = menu_s + 2.0 * kChanges + 3;
    o.console_to_stdout = false;
    sim::SimHost host(o);
    host.install();
    WatchedHost watched(host);
    pc::install_host(&watched);
    try {
      app::run_disk();
    } catch (const pc::RunOver&) {
    }
    const uint32_t underruns = music::ring_underruns();
    const std::vector<WatchedHost::Sample>& s = watched.at_play_start;
    const size_t n = s.size();
    if (write(pipe_fd[1], &underruns, sizeof underruns) != ssize_t(sizeof underruns)) _exit(1);
    if (write(pipe_fd[1], &n, sizeof n) != ssize_t(sizeof n)) _exit(1);
    if (n && write(pipe_fd[1], s.data(), n * sizeof s[0]) != ssize_t(n * sizeof s[0])) _exit(1);
    _exit(0);
  }
  close(pipe_fd[1]);
  uint32_t underruns = ~0u;
  size_t n = 0;
  std::vector<WatchedHost::Sample> samples;
  if (read(pipe_fd[0], &underruns, sizeof underruns) == ssize_t(sizeof underruns) &&
      read(pipe_fd[0], &n, sizeof n) == ssize_t(sizeof n) && n < 100000) {
    samples.resize(n);
    size_t got = 0;
    while (got < n * sizeof samples[0]) {
      const ssize_t k =
          read(pipe_fd[0], reinterpret_cast<char*>(samples.data()) + got, n * sizeof samples[0] - got);
      if (k <= 0) break;
      got += size_t(k);
    }
  }
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run ended badly: " << status;
  ASSERT_EQ(samples.size(), size_t(1 + kChanges)) << "the intro's music, then every change";
  EXPECT_EQ(underruns, 0u) << "times the software-mixed card's ring ran dry";

  const WatchedHost::Sample& tenth = samples[10];
  const WatchedHost::Sample& hundredth = samples[kChanges];
  std::printf("heap in use at change 10: %zu bytes, at change 100: %zu; resident %ld kB and %ld kB\n",
              tenth.heap, hundredth.heap, tenth.resident_kb, hundredth.resident_kb);
  // The sanitizer's count is exact; glibc's counts the chunks its per-thread cache holds back as in use.
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kSlack = 16 * 1024;
#else
  constexpr size_t kSlack = 64 * 1024;
#endif
  EXPECT_LE(hundredth.heap, tenth.heap + kSlack) << "the heap grows with the song changes";
#if !defined( \
    __SANITIZE_ADDRESS__)  // ASan holds freed memory back for a while: its resident size says nothing
  EXPECT_LE(hundredth.resident_kb, tenth.resident_kb + 2048)
      << "the resident memory grows with the song changes";
#endif
}

}  // namespace
