// Hostile modules through the music layer on the simulated PC, both cards: the constructs the
// library would play for ever end (or are refused at load with the reason), a fair module at the
// edge of what the guard allows plays to its own end, the listener's own step back is no fault,
// and an instrument whose fields point past what it holds is brought into range and plays.
// The same binary runs under valgrind (music_hostile_valgrind), which sees inside the library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <mikmod.h>

#include "../xm/hostile_modules.h"
#include "music/music.h"
#include "platform/sim/sim_host.h"

namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::path(::testing::TempDir()) / ("quill-hostile-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

struct RemoveTempDir : ::testing::Environment {
  void TearDown() override { fs::remove_all(temp_dir()); }
};
const auto* const kRemoveTempDir = ::testing::AddGlobalTestEnvironment(new RemoveTempDir);

std::string write_file(const hostile::Bytes& bytes, const std::string& name) {
  const std::string path = (temp_dir() / name).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

class Hostile : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    sim::Options o;
    o.console_to_stdout = false;
    host_ = std::make_unique<sim::SimHost>(o);
    host_->install();
    music::SoundSettings& s = music::sound_settings;
    s.mixing_rate = 44100;
    s.dma_buffer_size = 20000;
    s.mode_flags = 3;
    s.device = uint16_t(GetParam());
    music::register_loader();
    music::register_driver(music::DriverRole::software_mixed);
    music::register_driver(music::DriverRole::plays_by_itself);
    music::register_tick_handler();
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
    module_ = music::load_module(write_file(bytes, "hostile.xm").c_str());
    if (!module_) return false;
    music::player_init(module_);
    music::set_channel_count(module_->channel_count);
    music::play_start();
    return true;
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

}  // namespace
