// Hostile modules through the music layer on the simulated PC, both cards: the constructs the
// library would play for ever end (or are refused at load with the reason), a fair module at the
// edge of what the guard allows plays to its own end, the listener's own step back is no fault,
// and an instrument whose fields point past what it holds is brought into range and plays.
// The same binary runs under valgrind (music_hostile_valgrind), which sees inside the library.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <mikmod.h>

#include "../xm/hostile_modules.h"
#include "../xm/test_modules.h"
#include "common/music_setup.h"
#include "common/temp_dir.h"
#include "music/music.h"
#include "music/voice_guard.h"
#include "platform/sim/sim_host.h"

namespace {

namespace fs = std::filesystem;

fs::path temp_dir() { return testcommon::temp_dir("quill-hostile"); }

std::string write_file(const hostile::Bytes& bytes, const std::string& name) {
  const std::string path = (temp_dir() / name).string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

class Hostile : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    sim::Options o;
    o.console_to_stdout = false;
    host_ = std::make_unique<sim::SimHost>(o);
    host_->install();
    testmusic::register_as_the_program_does(uint16_t(GetParam()));
    ASSERT_TRUE(music::sound_init());
  }

  void TearDown() override {
    music::free_module(module_);
    module_ = nullptr;
    music::sound_exit();
    host_->finish(0);
    host_.reset();
  }

  // Loads and starts the module; false (with load_error) when the layer refuses it.
  bool start(const hostile::Bytes& bytes) {
    module_ = testmusic::start_playing(write_file(bytes, "hostile.xm"));
    return module_ != nullptr;
  }

  // The program's way of waiting, until the song ends or `limit_s` of virtual time passed;
  // returns the seconds it took.
  double play_to_end(double limit_s, void (*each_pass)() = nullptr) {
    const uint64_t begin = pc::time_us(), end = begin + uint64_t(limit_s * 1e6);
    while (!music::player_finished() && pc::time_us() < end) {
      if (each_pass) each_pass();
      music::sound_update();
      pc::pause_ms(10);
    }
    return double(pc::time_us() - begin) / 1e6;
  }

  size_t count(const char* event) const {
    size_t n = 0;
    for (const std::string& line : host_->log_lines())
      n += line.find(std::string("\"event\":\"") + event + "\"") != std::string::npos;
    return n;
  }

  // Rows the log shows the song going back to, within one position.
  size_t jumps_back(size_t from_line) const {
    size_t n = 0;
    long position = -1, row = -1;
    const auto& lines = host_->log_lines();
    for (size_t i = from_line; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.find("\"event\":\"row\"") == std::string::npos) continue;
      const long p = std::stol(line.substr(line.find("\"position\":") + 11));
      const long r = std::stol(line.substr(line.find("\"row\":") + 6));
      n += p == position && r < row;
      position = p;
      row = r;
    }
    return n;
  }

  std::unique_ptr<sim::SimHost> host_;
  music::Module* module_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Devices, Hostile, ::testing::Values(1, 2),
                         [](const auto& p) { return p.param == 1 ? "PlaysByItself" : "SoftwareMixed"; });

TEST_P(Hostile, NeverEndingConstructsEndOrAreRefused) {
  for (const hostile::Construct& c : hostile::never_ending()) {
    SCOPED_TRACE(c.name);
    music::free_module(module_);
    module_ = nullptr;
    if (c.refused_at_load) {
      EXPECT_FALSE(start(c.bytes));
      EXPECT_NE(music::load_error().find("has no rows, so the song could never end"), std::string::npos)
          << music::load_error();
      continue;
    }
    ASSERT_TRUE(start(c.bytes)) << music::load_error();
    const size_t cuts = count("song_cut");
    // Fast as they are, the longest (256 re-armed loops of 19 ticks at 9.8 ms) takes 48 s.
    const double took_s = play_to_end(300);
    EXPECT_TRUE(music::player_finished()) << "still playing after " << took_s << " s";
    EXPECT_EQ(count("song_cut"), cuts + 1);
    EXPECT_EQ(music::song_position(), int(module_->position_count));
  }
}

// Loops that jump back hundreds of times on one position, and loops inside loops on several
// channels, never come back to a state the player was in: every jump back is played, the song
// ends by itself and nothing is cut.
TEST_P(Hostile, FairLoopsAndTheListenersStepBackAreNotCut) {
  const struct {
    const char* name;
    hostile::Bytes bytes;
    size_t jumps_back;
    double ticks;  // of 9.8 ms at tempo 255
  } fair[] = {{"a loop in a loop", hostile::nested_loops(), 255, 1244 * 2},
              {"two loops in a loop", hostile::loops_around_loops(), 495, 2176}};
  for (const auto& f : fair) {
    SCOPED_TRACE(f.name);
    music::free_module(module_);
    module_ = nullptr;
    const size_t from = host_->log_lines().size();
    ASSERT_TRUE(start(f.bytes));
    const double took_s = play_to_end(300);
    EXPECT_TRUE(music::player_finished());
    EXPECT_NEAR(took_s, f.ticks * 2.5 / 255, 0.25);  // the ring leads by up to 113 ms
    EXPECT_EQ(jumps_back(from), f.jumps_back);
    EXPECT_EQ(count("song_cut"), 0u);
  }

  // Left arrow held for a few seconds in the middle of a plain song: it goes back again and
  // again, and ends by itself afterwards.
  music::free_module(module_);
  module_ = nullptr;
  ASSERT_TRUE(start(xm::write(hostile::base())));
  play_to_end(0.3);
  static int passes;
  passes = 0;
  play_to_end(3, [] {
    if (++passes % 20 == 0) music::previous_position();
  });
  EXPECT_FALSE(music::player_finished());
  play_to_end(60);
  EXPECT_TRUE(music::player_finished());
  EXPECT_EQ(count("song_cut"), 0u);
}

// A 12-point volume envelope with its sustain point at 200 (the library reads its points past
// the instrument while the note is held), its loop at points 40..90, a panning sustain at 99,
// and a sample loop past the sample's end: loaded with every field in range, and played.
TEST_P(Hostile, InstrumentFieldsPastTheirEndAreBroughtIntoRange) {
  ASSERT_TRUE(start(hostile::envelope_points_past_the_end())) << music::load_error();
  EXPECT_EQ(count("module_clamped"), 1u);
  const MODULE* m = module_->handle;
  ASSERT_EQ(m->numins, 1);
  const INSTRUMENT& ins = m->instruments[0];
  EXPECT_EQ(ins.volpts, 12);
  EXPECT_EQ(ins.volsusbeg, 11);
  EXPECT_EQ(ins.volsusend, 11);
  EXPECT_LE(ins.volbeg, ins.volend);
  EXPECT_EQ(ins.volend, 11);
  EXPECT_EQ(ins.pansusbeg, 11);
  EXPECT_EQ(ins.pansusend, 11);
  ASSERT_EQ(m->numsmp, 1);
  const SAMPLE& s = m->samples[0];
  EXPECT_LE(s.loopend, s.length);
  EXPECT_LT(s.loopstart, s.loopend);
  play_to_end(4);  // the held note runs through its envelope to the sustain point and stays
  EXPECT_FALSE(music::player_finished());
}

// Inputs the module fuzz target found, each kept once fixed: loaded (or refused) and played.
// envelope-of-another-instrument.xm: a note starts the volume envelope of an instrument that has
// none with the flags of the one the channel played before; the library read 256 KB before it.
// step-longer-than-the-loop.xm: a one-frame ping-pong loop played at 1.3 MHz; the mixer bounced
// off the loop's end to 28 frames before the sample's start.
// finetune-past-the-period-table.xm: a B on a sample of finetune +127 in a module with Amiga
// frequencies; the player read the period after its table's last.
// packed-amiga-file.xm: "S404" and then bytes; the library's unpacker for such files read past
// the input's end before any loader saw it (it is refused now: not an XM module).
// volume- and panning-envelope-position-past-the-points.xm: an L effect (set envelope position)
// of 32 or more on the last instrument; the player read its envelope points past the instruments.
TEST_P(Hostile, WhatTheFuzzTargetFoundPlays) {
  for (const auto& entry : fs::directory_iterator(fs::path(QUILL_SOURCE_DIR) / "tests/music/findings")) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream f(entry.path(), std::ios::binary);
    const hostile::Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    music::free_module(module_);
    module_ = nullptr;
    if (!start(bytes)) {
      EXPECT_FALSE(music::load_error().empty());
      continue;
    }
    play_to_end(5);
  }
}

// The guard between the player and the driver: a looping voice never steps further a sample of
// output than its loop is long, whatever the player asks; a voice without a loop, or one whose
// step fits, plays at what was asked.
struct RecordingDriver {
  static inline ULONG frequency[4] = {};
  static void play(UBYTE, SWORD, ULONG, ULONG, ULONG, ULONG, UWORD) {}
  static void set_frequency(UBYTE voice, ULONG hz) { frequency[voice] = hz; }
};

TEST(VoiceGuard, KeepsEachLoopingVoicesStepWithinItsLoop) {
  MDRIVER driver{};
  driver.VoicePlay = RecordingDriver::play;
  driver.VoiceSetFrequency = RecordingDriver::set_frequency;
  const UWORD saved_rate = md_mixfreq;
  md_mixfreq = 44100;
  music::guard_voices(&driver);
  driver.VoiceSetFrequency(0, 1343836);  // asked before the note starts
  driver.VoicePlay(0, 0, 0, 1, 0, 1, SF_LOOP | SF_BIDI);
  EXPECT_EQ(RecordingDriver::frequency[0], 44100u);
  driver.VoiceSetFrequency(0, 22050);
  EXPECT_EQ(RecordingDriver::frequency[0], 22050u);
  driver.VoicePlay(1, 0, 0, 4000, 0, 4000, 0);  // no loop: the sample's end stops it
  driver.VoiceSetFrequency(1, 1343836);
  EXPECT_EQ(RecordingDriver::frequency[1], 1343836u);
  driver.VoicePlay(2, 0, 0, 4000, 1000, 4000, SF_LOOP);  // 3000 frames: room for any step
  driver.VoiceSetFrequency(2, 1343836);
  EXPECT_EQ(RecordingDriver::frequency[2], 1343836u);
  music::guard_voices(&driver);  // guarded twice: still one guard
  driver.VoicePlay(0, 0, 0, 64, 0, 32, SF_LOOP);
  driver.VoiceSetFrequency(0, 2000000);
  EXPECT_EQ(RecordingDriver::frequency[0], 32u * 44100u);
  md_mixfreq = saved_rate;
}

// Peak resident memory while a module loads: the file is read in pieces as the library asks,
// so the peak is the library's own copy of the samples (two bytes a sample point, whatever the
// file's width: an 8-bit sample takes twice its file's size there) and under a megabyte more.
// A module of one 16 MB sample, in a process of its own (its peak set back just before).
size_t resident_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return size_t(std::stoul(line.substr(std::strlen(field))));
  return 0;
}

TEST(ModuleMemory, LoadingTakesTheLibrarysCopyOfTheSamplesAndLittleMore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is in the figure; the plain build measures it";
#endif
  for (const bool sixteen_bit : {true, false}) {
    SCOPED_TRACE(sixteen_bit ? "16-bit sample" : "8-bit sample");
    std::string path;
    size_t file_bytes = 0;
    const size_t points = sixteen_bit ? 8u << 20 : 16u << 20;
    {
      xm::Module m = testmod::song(1);
      m.instruments[0].samples[0].data.assign(points, 100);
      m.instruments[0].samples[0].sixteen_bit = sixteen_bit;
      m.instruments[0].samples[0].loop = xm::LoopType::none;
      const hostile::Bytes bytes = xm::write(m);
      file_bytes = bytes.size();
      path = write_file(bytes, "big.xm");
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sim::Options o;
      o.console_to_stdout = false;
      sim::SimHost host(o);
      host.install();
      testmusic::register_as_the_program_does(2);
      if (!music::sound_init()) _exit(1);
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
      const size_t before_kb = resident_kb("VmRSS:");
      music::Module* module = music::load_module(path.c_str());
      const size_t peak_kb = resident_kb("VmHWM:");
      const size_t grew_kb = module && peak_kb > before_kb ? peak_kb - before_kb : 0;
      const ssize_t n = write(fds[1], &grew_kb, sizeof grew_kb);
      _exit(module && n == ssize_t(sizeof grew_kb) ? 0 : 2);
    }
    close(fds[1]);
    size_t grew_kb = 0;
    const bool got = read(fds[0], &grew_kb, sizeof grew_kb) == ssize_t(sizeof grew_kb);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::printf("%s: file %zu KB, peak grew by %zu KB while loading\n", sixteen_bit ? "16-bit" : "8-bit",
                file_bytes / 1024, grew_kb);
    EXPECT_LE(grew_kb * 1024, 2 * points + (1u << 20));
    EXPECT_LE(grew_kb * 1024, 2 * file_bytes + (1u << 20));
  }
}

}  // namespace
