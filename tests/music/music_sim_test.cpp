// The music layer on the simulated PC, with both cards: device 1 (the timer card, which plays by
// itself as virtual time passes) and device 2 (the ring driver, which plays only what the program
// pumps). Songs are small modules made by the XM writer; their timing is read from the event log
// and their loudness from the WAV capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../xm/test_modules.h"
#include "common/music_setup.h"
#include "common/temp_dir.h"
#include "music/music.h"
#include "platform/sim/sim_host.h"

namespace {

namespace fs = std::filesystem;
using testmod::cell;

constexpr double kRowS = 6 * 0.02;  // a row at speed 6, tempo 125

fs::path temp_dir() { return testcommon::temp_dir("quill-music"); }

std::string write_song(const xm::Module& m, const std::string& name) {
  const std::string path = (temp_dir() / name).string();
  xm::write_file(m, path);
  return path;
}

struct RowEvent {
  double t_ms;
  int position, row;
};

// A number field of one JSON log line, or `missing`.
double field(const std::string& line, const std::string& key, double missing = -1) {
  const std::string k = "\"" + key + "\":";
  const size_t at = line.find(k);
  return at == std::string::npos ? missing : std::stod(line.substr(at + k.size()));
}

bool is_event(const std::string& line, const char* event) {
  return line.find(std::string("\"event\":\"") + event + "\"") != std::string::npos;
}

// The captured sound: interleaved 16-bit stereo samples after the WAV header.
std::vector<int16_t> read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = uint32_t(uint8_t(bytes[at + 4])) | uint32_t(uint8_t(bytes[at + 5])) << 8 |
                          uint32_t(uint8_t(bytes[at + 6])) << 16 | uint32_t(uint8_t(bytes[at + 7])) << 24;
    if (std::string(&bytes[at], 4) == "data") {
      std::vector<int16_t> s(std::min<size_t>(size, bytes.size() - at - 8) / 2);
      std::memcpy(s.data(), &bytes[at + 8], s.size() * 2);
      return s;
    }
    at += 8 + size;
  }
  return {};
}

double rms(const std::vector<int16_t>& s, double from_s, double to_s) {
  const size_t a = size_t(from_s * 44100) * 2, b = std::min(s.size(), size_t(to_s * 44100) * 2);
  double sum = 0;
  for (size_t i = a; i < b; ++i) sum += double(s[i]) * s[i];
  return b > a ? std::sqrt(sum / double(b - a)) : 0;
}

// One simulated PC with the layer registered as the program registers it, the chosen card open.
class Card : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { power_on(false); }

  void power_on(bool no_card) {
    sim::Options o;
    o.console_to_stdout = false;
    o.wav_path = (temp_dir() / ("capture-" + std::to_string(++captures_) + ".wav")).string();
    o.no_card = no_card;
    wav_path_ = o.wav_path;
    host_ = std::make_unique<sim::SimHost>(o);
    host_->install();
    testmusic::register_as_the_program_does();
  }

  void TearDown() override {
    music::play_stop();
    music::free_module(module_);
    module_ = nullptr;
    music::sound_exit();
    music::set_player_volume(100);
    if (host_) host_->finish(0);
    host_.reset();
  }

  int device() const { return GetParam(); }

  void open_card() {
    music::sound_settings.device = uint16_t(device());
    ASSERT_TRUE(music::sound_init());
  }

  void start(const xm::Module& m) {
    module_ = testmusic::start_playing(write_song(m, "song.xm"));
    ASSERT_NE(module_, nullptr) << music::load_error();
  }

  // The program's way of waiting: a pump, then 10 ms, until `done` or `limit_ms` passed.
  template <class Done>
  double run_until(Done done, double limit_ms = 60000) {
    const uint64_t end = pc::time_us() + uint64_t(limit_ms * 1000);
    while (!done() && pc::time_us() < end) {
      music::sound_update();
      pc::pause_ms(10);
    }
    return double(pc::time_us()) / 1000;
  }
  void run_for(double ms) {
    run_until([] { return false; }, ms);
  }

  std::vector<RowEvent> rows() const {
    std::vector<RowEvent> r;
    for (const std::string& line : host_->log_lines())
      if (is_event(line, "row"))
        r.push_back({field(line, "t"), int(field(line, "position")), int(field(line, "row"))});
    return r;
  }

  std::vector<int16_t> sound() {
    host_->finish(0);
    return read_wav(wav_path_);
  }

  std::unique_ptr<sim::SimHost> host_;
  music::Module* module_ = nullptr;
  std::string wav_path_;
  static inline int captures_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Devices, Card, ::testing::Values(1, 2),
                         [](const auto& p) { return p.param == 1 ? "PlaysByItself" : "SoftwareMixed"; });

// From position 0, row 0 to the end of the song, at full volume and at none: the song's time is
// its rows' time whatever the volume, and at volume 0 nothing is heard. The ended song sounds on
// until play_stop, and from then on nothing: sound the ring has been given and not yet played
// stops too, as a card's DMA does.
TEST_P(Card, PlaysFromTheFirstRowToTheEndAtAnyVolume) {
  for (const uint8_t volume : std::initializer_list<uint8_t>{100, 0}) {
    SCOPED_TRACE(int(volume));
    if (volume == 0) {
      TearDown();
      power_on(false);
    }
    open_card();
    music::set_player_volume(volume);
    const xm::Module m = testmod::song(2);
    module_ = music::load_module(write_song(m, "song.xm").c_str());
    ASSERT_NE(module_, nullptr) << music::load_error();
    EXPECT_EQ(module_->channel_count, 4);
    EXPECT_EQ(module_->position_count, 2);
    run_for(50);
    music::player_init(module_);
    EXPECT_EQ(music::song_position(), 0);
    EXPECT_EQ(music::pattern_row(), 0);
    EXPECT_EQ(music::player_tempo(), 125);
    music::set_channel_count(module_->channel_count);
    const double start_ms = double(pc::time_us()) / 1000;
    music::play_start();
    EXPECT_EQ(music::song_position(), 0);
    EXPECT_EQ(music::pattern_row(), 0);
    EXPECT_FALSE(music::player_finished());
    const double end_ms = run_until([] { return music::player_finished(); });
    EXPECT_EQ(music::song_position(), 2);
    // 32 rows; the ring mixes up to its 113 ms ahead of what the card has played
    const double song_ms = 32 * kRowS * 1000;
    EXPECT_LE(end_ms - start_ms, song_ms + 12);
    EXPECT_GE(end_ms - start_ms, song_ms - (device() == 2 ? 125 : 0));
    const std::vector<RowEvent> r = rows();
    ASSERT_EQ(r.size(), 33u);  // every row, then the end
    EXPECT_EQ(r.back().position, 2);
    run_for(100);  // the ended song's voices sound on until output stops
    const double stop_s = double(pc::time_us()) / 1e6;
    music::play_stop();
    run_for(150);
    const std::vector<int16_t> s = sound();
    const double loud = rms(s, start_ms / 1000 + 0.2, end_ms / 1000 - 0.2);
    if (volume == 0) {
      EXPECT_EQ(loud, 0);
    } else {
      EXPECT_GT(loud, 1000);
      EXPECT_GT(rms(s, stop_s - 0.05, stop_s), 1000);
    }
    EXPECT_EQ(rms(s, stop_s, stop_s + 0.15), 0)
        << "heard after play_stop: the card's output must stop with it";
  }
}

// A jump back to the start would loop the song forever; every song ends instead, also when
// the module asks to restart at its restart position.
TEST_P(Card, BackwardJumpsDoNotLoopTheSong) {
  open_card();
  xm::Module m = testmod::song(2);
  m.restart_position = 1;
  cell(m, 1, 15, 1) = {0, 0, 0, 0x0B, 0x00};
  start(m);
  const double end_ms = run_until([] { return music::player_finished(); }, 10000);
  EXPECT_TRUE(music::player_finished());
  EXPECT_LE(end_ms, 32 * kRowS * 1000 + 12);
}

// A tempo command is heard from the tick that reads it: the row that carries it already lasts
// six ticks of the new tempo. The timer card's rows have times of their own; the ring's ticks
// come in bursts as it is pumped, so there the song's length shows the tempo.
TEST_P(Card, TempoCommandTakesEffectFromTheNextTick) {
  open_card();
  xm::Module m = testmod::song(1);
  cell(m, 0, 8, 1) = {0, 0, 0, 0x0F, 250};
  start(m);
  const double end_ms = run_until([] { return music::player_finished(); });
  const std::vector<RowEvent> r = rows();
  ASSERT_EQ(r.size(), 17u);
  if (device() == 1) {
    for (int i = 1; i < 16; ++i)
      EXPECT_NEAR(r[size_t(i)].t_ms - r[size_t(i) - 1].t_ms, i <= 8 ? 120 : 60, 1.01) << "row " << i;
  } else {
    EXPECT_NEAR(end_ms, 8 * 120 + 8 * 60, 125);
  }
  EXPECT_EQ(music::player_tempo(), 250);
  EXPECT_EQ(music::sound_settings.tempo, 250);
}

// Skips take effect at the next tick, not at once; several before one tick count as one; from
// the last entry the song ends, from entry 0 it goes to the last entry.
TEST_P(Card, PatternSkipsTakeEffectAtTheNextTick) {
  struct Case {
    const char* what;
    int from_position;
    std::vector<bool> calls;  // true: next_position, false: previous_position
    int to_position;
  };
  const Case cases[] = {
      {"previous from entry 0 goes to the last", 0, {false}, 2},
      {"next from the last entry ends the song", 2, {true}, 3},
      {"next from the middle", 1, {true}, 2},
      {"two nexts before a tick count as one", 0, {true, true}, 1},
      {"the last call wins", 1, {true, false}, 0},
  };
  open_card();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (module_) {
      music::play_stop();
      music::free_module(module_);
      module_ = nullptr;
    }
    start(testmod::song(3));
    run_until([&] { return music::song_position() == c.from_position && music::pattern_row() >= 2; });
    ASSERT_EQ(music::song_position(), c.from_position);
    const uint16_t row = music::pattern_row();
    for (bool next : c.calls) next ? music::next_position() : music::previous_position();
    EXPECT_EQ(music::song_position(), c.from_position) << "moved before a tick";
    EXPECT_EQ(music::pattern_row(), row) << "moved before a tick";
    // one tick is 20 ms: device 1 ticks as time passes, device 2 as it is pumped
    if (device() == 1) {
      pc::pause_ms(21);
    } else {
      run_for(30);
    }
    EXPECT_EQ(music::song_position(), c.to_position);
    EXPECT_EQ(music::player_finished(), c.to_position == 3);
    if (c.to_position < 3) {
      EXPECT_LE(music::pattern_row(), 1);
    }
  }
}

// The volume reaches the voices from the next tick: the sound gets quieter by the ratio, and on
// the card that plays by itself within one tick of the change.
TEST_P(Card, VolumeChangeIsHeardFromTheNextTick) {
  open_card();
  start(testmod::song(1, 64));
  run_for(1000);
  const double change_s = double(pc::time_us()) / 1e6;
  music::set_player_volume(25);
  EXPECT_EQ(music::player_volume(), 25);
  run_for(1000);
  music::play_stop();
  const std::vector<int16_t> s = sound();
  const double before = rms(s, change_s - 0.7, change_s - 0.1);
  const double latency = device() == 1 ? 0.021 : 0.14;  // a tick, and for the ring its fill too
  const double after = rms(s, change_s + latency, change_s + 0.9);
  ASSERT_GT(before, 1000);
  EXPECT_NEAR(after / before, 32.0 / 128, 0.02);
}

// A card that is not there: sound_init fails, whichever device.
TEST_P(Card, NoCardMakesSoundInitFail) {
  TearDown();
  power_on(true);
  music::sound_settings.device = uint16_t(device());
  EXPECT_FALSE(music::sound_init());
  music::sound_exit();  // nothing to close: does nothing
}

// Calls in the wrong state do nothing: no module freed, a second start, a stop while stopped,
// pumping while stopped, a skip while stopped, loading before the card is open.
TEST_P(Card, CallsInTheWrongStateDoNothing) {
  music::set_player_volume(40);  // before sound_init: kept
  EXPECT_EQ(music::player_volume(), 40);
  EXPECT_EQ(music::load_module(write_song(testmod::song(1), "early.xm").c_str()), nullptr);
  EXPECT_FALSE(music::load_error().empty());
  music::play_start();
  music::play_stop();
  music::sound_update();
  open_card();
  music::free_module(nullptr);
  music::play_stop();
  music::sound_update();
  music::next_position();
  start(testmod::song(2));
  run_until([] { return music::pattern_row() >= 3; });
  const int row = music::pattern_row();
  music::play_start();  // while playing: no restart
  EXPECT_EQ(music::pattern_row(), row);
  music::play_stop();
  music::play_stop();
  music::sound_update();
  pc::pause_ms(200);
  EXPECT_EQ(music::pattern_row(), row);  // stopped: no ticks
  int starts = 0, stops = 0;
  for (const std::string& line : host_->log_lines()) {
    starts += is_event(line, "play_start");
    stops += is_event(line, "play_stop");
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
}

TEST_P(Card, LoadFailuresGiveTheLibrarysReason) {
  open_card();
  const std::string garbage = (temp_dir() / "not-a-module.xm").string();
  std::ofstream(garbage) << "this is not a module";
  struct Case {
    std::string file;
    const char* reason;
  };
  const Case cases[] = {
      {(temp_dir() / "missing.xm").string(), "No such file"},
      {garbage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(music::load_module(c.file.c_str()), nullptr);
    EXPECT_FALSE(music::load_error().empty());
    EXPECT_NE(music::load_error().find(c.reason), std::string::npos) << music::load_error();
  }
  int failed_loads = 0;
  for (const std::string& line : host_->log_lines())
    failed_loads += is_event(line, "module_load") && line.find("\"ok\":false") != std::string::npos;
  EXPECT_EQ(failed_loads, 2);
}

// The device numbers of the menu: 1 plays by itself (its ticks come as time passes, with no
// pumping), 2 is mixed in software (no pumping, no ticks).
TEST_P(Card, DeviceNumbersAreTheMenus) {
  open_card();
  start(testmod::song(2));
  pc::pause_ms(600);  // no sound_update
  if (device() == 1) {
    EXPECT_EQ(music::pattern_row(), 4);  // rows 0..4 have begun, row 5 begins at 600 ms
  } else {
    EXPECT_EQ(music::pattern_row(), 0) << "the software-mixed card ticked without being pumped";
  }
  run_for(600);
  EXPECT_GE(music::pattern_row(), 5);
}

TEST(CardNumbers, ADeviceThatIsNotRegisteredFails) {
  sim::Options o;
  o.console_to_stdout = false;
  sim::SimHost host(o);
  host.install();
  testmusic::register_as_the_program_does(3);
  EXPECT_FALSE(music::sound_init());
  host.finish(0);
}

// The ring never runs dry while the program pumps as it does (every 10 ms, or every frame),
// and an underrun is counted when it is left alone longer than the ring lasts.
TEST(Ring, NoUnderrunWhilePumpedAndOneWhenLeftAlone) {
  sim::Options o;
  o.console_to_stdout = false;
  sim::SimHost host(o);
  host.install();
  testmusic::register_as_the_program_does(2);
  ASSERT_TRUE(music::sound_init());
  music::Module* m = testmusic::start_playing(write_song(testmod::song(1, 64), "ring.xm"));
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 300; ++i) {  // a frame's pace: 14 ms
    music::sound_update();
    pc::pause_ms(14);
  }
  EXPECT_EQ(music::ring_underruns(), 0u);
  pc::pause_ms(200);  // longer than the ring's 113 ms
  music::sound_update();
  EXPECT_EQ(music::ring_underruns(), 1u);
  music::play_stop();
  music::free_module(m);
  music::sound_exit();
  host.finish(0);
}

// The card that plays by itself is held off while interrupts are masked and catches up when
// they are unmasked: the song is where continuous play would have it.
TEST(TimerCard, HeldOffWhileMaskedAndCaughtUpAfter) {
  sim::Options o;
  o.console_to_stdout = false;
  sim::SimHost host(o);
  host.install();
  testmusic::register_as_the_program_does(1);
  ASSERT_TRUE(music::sound_init());
  music::Module* m = testmusic::start_playing(write_song(testmod::song(1, 64), "mask.xm"));
  ASSERT_NE(m, nullptr);
  pc::pause_ms(130);
  EXPECT_EQ(music::pattern_row(), 1);
  pc::disable_interrupts();
  pc::pause_ms(500);
  EXPECT_EQ(music::pattern_row(), 1);
  pc::enable_interrupts();
  EXPECT_EQ(music::pattern_row(), 5);  // 630 ms: rows 0..5 have begun
  music::play_stop();
  music::free_module(m);
  music::sound_exit();
  host.finish(0);
}

}  // namespace
