// The disk's own modules through the music layer on the simulated PC's card that plays by itself:
// each loads, plays from position 0 to its end (no module loops forever), and takes the time
// libopenmpt computes for it, with every tick where the card's writer expected it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <libopenmpt/libopenmpt.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/music_setup.h"
#include "music/drivers.h"
#include "music/music.h"
#include "platform/sim/sim_host.h"

namespace {

namespace fs = std::filesystem;

const char* const kModules[] = {"quillmar.xm", "youreyes.xm", "eastern.xm", "onthengt.xm",
                                "weeping.xm",  "shadows.xm",  "images.xm"};

double openmpt_seconds(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  openmpt::module m(bytes);
  return m.get_duration_seconds();
}

TEST(DiskModules, EachPlaysToItsEndInItsTime) {
  for (const char* name : kModules) {
    const fs::path file = fs::path(QUILL_DISK_DIR) / name;
    ASSERT_TRUE(fs::exists(file)) << file << ": the build makes every module of the disk";
    SCOPED_TRACE(name);
    sim::Options o;
    o.console_to_stdout = false;
    sim::SimHost host(o);
    host.install();
    testmusic::register_as_the_program_does(1);
    ASSERT_TRUE(music::sound_init());
    music::Module* m = music::load_module(file.c_str());
    ASSERT_NE(m, nullptr) << music::load_error();
    music::player_init(m);
    music::set_channel_count(m->channel_count);
    const uint64_t start_us = pc::time_us();
    music::play_start();
    const double limit_s = 600;
    while (!music::player_finished() && pc::time_us() - start_us < uint64_t(limit_s * 1e6)) pc::pause_ms(100);
    const double seconds = double(pc::time_us() - start_us) / 1e6;
    EXPECT_TRUE(music::player_finished()) << "still playing after " << limit_s << " s";
    EXPECT_EQ(music::song_position(), int(m->position_count));
    EXPECT_NEAR(seconds, openmpt_seconds(file), 0.1 + 0.005 * seconds);
    // the card's writer knew where every tick fell, tempo changes and all, so no ramp was cut
    EXPECT_EQ(music::drivers::ticks_lost(), 0u);
    music::play_stop();
    music::free_module(m);
    music::sound_exit();
    host.finish(0);
  }
}

}  // namespace
