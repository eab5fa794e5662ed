// The simulated PC as a program sees it: keys, virtual time, the sound card and its timer, the
// event log and the captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "display/video.h"
#include "platform/retrace_clock.h"
#include "sim_fixture.h"

using simtest::SimPc;

namespace {

sim::Options with_keys(const char* keys, double until_s = -1) {
  sim::Options o;
  o.keys = keys;
  o.until_s = until_s;
  return o;
}

void pause_until_ms(uint64_t t_ms) {
  ASSERT_LE(pc::time_us(), t_ms * 1000);
  ASSERT_EQ(pc::time_us() % 1000, 0u);
  pc::pause_ms(uint32_t(t_ms - pc::time_us() / 1000));
}

}  // namespace

TEST_F(SimPc, PortSixtyShowsTheLastCodeTheKeyboardSent) {
  boot(with_keys("0.5:a,1:up,1.02:esc-down,2:esc-up,2:+"));
  // make at the press, break 0.1 s later; esc-down and esc-up send one code each
  const struct {
    uint64_t t_ms;
    uint8_t port;
  } probes[] = {{0, 0},       {499, 0},     {500, 0x1E},  {599, 0x1E},  {600, 0x9E},
                {1000, 0x48}, {1019, 0x48}, {1020, 0x01}, {1099, 0x01}, {1100, 0xC8},
                {1999, 0xC8}, {2000, 0x0D}, {2099, 0x0D}, {2100, 0x8D}};
  for (const auto& p : probes) {
    pause_until_ms(p.t_ms);
    EXPECT_EQ(pc::keyboard_data_port(), p.port) << "at " << p.t_ms << " ms";
  }
}

// Port 60h shows the last code sent by the time of the read: a tap between two reads is not
// seen, nothing stays past the key's release.
TEST_F(SimPc, PortSixtyShowsTheLastCodeSentByTheRead) {
  boot(with_keys("1:esc-down,1.001:esc-up,1.002:esc-down,1.003:esc-up,3:esc-down,3.05:esc-up"));
  const struct {
    uint64_t t_ms;
    uint8_t port;
  } probes[] = {{1005, 0x81} /* both taps over */, {2999, 0x81}, {3000, 0x01}, {3049, 0x01}, {3050, 0x81}};
  for (const auto& p : probes) {
    pause_until_ms(p.t_ms);
    EXPECT_EQ(pc::keyboard_data_port(), p.port) << "at " << p.t_ms << " ms";
  }
}

TEST_F(SimPc, ConsoleBytesArriveAtTheirTimesAndReadingWaitsForThem) {
  boot(with_keys("0.25:a,0.25:enter,1.5:left,3:esc,3.5:esc-down"));
  EXPECT_FALSE(pc::console_key_waiting());
  pause_until_ms(249);
  EXPECT_FALSE(pc::console_key_waiting());
  pause_until_ms(250);
  EXPECT_TRUE(pc::console_key_waiting());
  const struct {
    uint8_t byte;
    uint64_t at_us;
  } reads[] = {{'a', 250000}, {13, 250000}, {0, 1500000}, {0x4B, 1500000}, {27, 3000000}};
  for (const auto& r : reads) {
    EXPECT_EQ(pc::console_read_key(), r.byte);
    EXPECT_EQ(pc::time_us(), r.at_us);  // a due byte is read at once; else time moves to it
  }
  EXPECT_FALSE(pc::console_key_waiting());
  // esc-down puts nothing into the console: no key will ever come, and the run is over
  EXPECT_THROW(pc::console_read_key(), pc::RunOver);
  EXPECT_EQ(pc::time_us(), 3000000u);

  std::vector<std::string> keys;
  for (const std::string& l : host().log_lines())
    if (l.find("\"event\":\"key\"") != std::string::npos) keys.push_back(l);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0], "{\"t\":250,\"retrace\":17,\"event\":\"key\",\"byte\":97}");
  EXPECT_EQ(keys[3], "{\"t\":1500,\"retrace\":105,\"event\":\"key\",\"byte\":75}");
}

TEST_F(SimPc, UntilEndsTheRunAtItsTime) {
  boot(with_keys("0.5:x", 1.25));
  EXPECT_EQ(pc::console_read_key(), 'x');
  pc::pause_ms(750);  // reaching the end exactly is allowed
  EXPECT_EQ(pc::time_us(), 1250000u);
  EXPECT_THROW(pc::pause_ms(1), pc::RunOver);
  EXPECT_EQ(pc::time_us(), 1250000u);

  boot(with_keys("", 0.1));
  EXPECT_THROW(pc::console_read_key(), pc::RunOver);  // no key left: waits out the run
  EXPECT_EQ(pc::time_us(), 100000u);

  boot(with_keys("", 0.1));
  EXPECT_THROW(while (true) display::wait_retrace(), pc::RunOver);  // a retrace poll cannot outlive it either
  EXPECT_EQ(pc::time_us(), 100000u);
}

TEST_F(SimPc, LogLinesCarryTimeRetraceEventAndFields) {
  const std::string dir = simtest::scratch_dir();
  sim::Options o;
  o.log_path = dir + "/events.jsonl";
  boot(o);
  pc::log_event("probe", {{"n", -7}, {"name", "a\"b\\c"}, {"on", true}, {"off", false}});
  pc::pause_ms(14);
  display::wait_retrace();  // 14.268 ms
  pc::log_event("beat");
  pc::pause_ms(1);
  pc::log_event("later", {{"u", 4000000000u}});
  host().finish(5);
  const std::vector<std::string> expected = {
      "{\"t\":0,\"retrace\":0,\"event\":\"probe\",\"n\":-7,\"name\":\"a\\\"b\\\\c\",\"on\":true,\"off\":"
      "false}",
      "{\"t\":14.268,\"retrace\":1,\"event\":\"beat\"}",
      "{\"t\":15.268,\"retrace\":1,\"event\":\"later\",\"u\":4000000000}",
      "{\"t\":15.268,\"retrace\":1,\"event\":\"exit\",\"status\":5}",
  };
  EXPECT_EQ(host().log_lines(), expected);
  std::string file_text;
  for (const std::string& l : expected) file_text += l + "\n";
  const std::vector<uint8_t> bytes = simtest::read_file(o.log_path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), file_text);
}

// --- the sound card -----------------------------------------------------------------------------

namespace {

// A driver that mixes just in time from the card's timer: on each call it queues every frame
// due by then, frame i carrying the sample value i + 1 (never silence).
struct TimerDriver {
  uint64_t open_us = 0;
  uint64_t frames = 0;
  std::vector<uint64_t> calls;
  bool called_while_masked = false;
  bool clock_matched = true;
  static bool masked;
  static void on_timer(void* self, uint64_t now_us) {
    auto& d = *static_cast<TimerDriver*>(self);
    d.calls.push_back(now_us);
    d.called_while_masked |= masked;
    d.clock_matched &= pc::time_us() == now_us;
    const uint64_t due = (now_us - d.open_us) * 44100 / 1000000;
    for (; d.frames < due; ++d.frames) {
      const int16_t v = int16_t((d.frames & 0x3FFF) + 1);
      const int16_t frame[2] = {v, int16_t(-v)};
      pc::audio_out().queue(frame, 4);
    }
  }
};
bool TimerDriver::masked = false;

}  // namespace

TEST_F(SimPc, TimerDriverIsCalledAsTimePassesAndNeverStarvesTheCard) {
  const std::string dir = simtest::scratch_dir();
  sim::Options o;
  o.wav_path = dir + "/sound.wav";
  boot(o);
  pc::set_mask_hooks([] { TimerDriver::masked = true; }, [] { TimerDriver::masked = false; });

  pc::pause_ms(3);
  TimerDriver d;
  d.open_us = pc::time_us();
  ASSERT_TRUE(pc::audio_out().open(44100));
  pc::audio_out().set_timer_handler(&TimerDriver::on_timer, &d);
  std::vector<uint64_t> frame_starts;
  for (int f = 0; f < 20; ++f) {  // frames as the program runs them: masked retrace poll, work
    display::wait_retrace();
    frame_starts.push_back(pc::time_us());
    pc::pause_ms(5);
  }
  pc::pause_ms(37);
  pc::audio_out().set_timer_handler(nullptr, nullptr);
  const uint64_t close_us = pc::time_us();
  pc::audio_out().close();
  pc::pause_ms(50);  // a closed card plays nothing
  host().finish(0);
  pc::set_mask_hooks(nullptr, nullptr);

  EXPECT_FALSE(d.called_while_masked);
  EXPECT_TRUE(d.clock_matched);
  // steps of at most 1 ms, except the one catch-up call when a retrace poll unmasks
  for (size_t i = 1; i < d.calls.size(); ++i) {
    const bool catch_up = std::count(frame_starts.begin(), frame_starts.end(), d.calls[i]) == 1;
    EXPECT_TRUE(d.calls[i] - d.calls[i - 1] <= 1000 || catch_up) << d.calls[i - 1] << " to " << d.calls[i];
  }
  for (uint64_t t : frame_starts) EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), t), 1) << t;

  const uint64_t frames = (close_us - d.open_us) * 44100 / 1000000;
  EXPECT_EQ(host().played_bytes(), frames * 4);
  const std::vector<uint8_t> wav = simtest::read_file(o.wav_path);
  ASSERT_EQ(wav.size(), 44 + frames * 4);
  uint32_t riff, data, rate;
  std::memcpy(&riff, &wav[4], 4);
  std::memcpy(&rate, &wav[24], 4);
  std::memcpy(&data, &wav[40], 4);
  EXPECT_EQ(riff, 36 + frames * 4);
  EXPECT_EQ(data, frames * 4);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < frames; ++i) {
    int16_t s[2];
    std::memcpy(s, &wav[44 + 4 * i], 4);
    wrong += s[0] != int16_t((i & 0x3FFF) + 1) || s[1] != -s[0];
  }
  EXPECT_EQ(wrong, 0u) << "frames out of place or silent";
}

TEST_F(SimPc, CardPlaysTheQueueAtItsRateThenSilence) {
  const std::string dir = simtest::scratch_dir();
  sim::Options o;
  o.wav_path = dir + "/sound.wav";
  boot(o);
  ASSERT_TRUE(pc::audio_out().open(44100));
  std::vector<uint8_t> bytes(400);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 251 + 1);
  pc::audio_out().queue(bytes.data(), uint32_t(bytes.size()));
  const uint32_t queued_after_ms[] = {400, 400 - 44 * 4, 400 - 88 * 4, 0, 0};
  for (uint32_t q : queued_after_ms) {
    EXPECT_EQ(pc::audio_out().queued_bytes(), q) << "at " << pc::time_us() << " us";
    pc::pause_ms(1);
  }
  pc::pause_ms(5);  // 10 ms in all
  pc::audio_out().close();
  host().finish(0);
  const std::vector<uint8_t> wav = simtest::read_file(o.wav_path);
  ASSERT_EQ(wav.size(), 44u + 441 * 4);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), wav.begin() + 44));
  EXPECT_TRUE(std::all_of(wav.begin() + 44 + 400, wav.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(SimPc, NoCardMeansOpenFails) {
  sim::Options o;
  o.no_card = true;
  boot(o);
  EXPECT_FALSE(pc::audio_out().open(44100));
  boot();
  EXPECT_TRUE(pc::audio_out().open(44100));
}

// --- pictures --------------------------------------------------------------------------------------

namespace {

// Mode 13h, DAC entry k = (k, 63 - k, 2k) for k < 32; after the wait for retrace k the program
// fills the screen with colour k and sets the start address, then works 3 ms.
int colour_program() {
  display::set_video_mode(display::kMode13h);
  pc::outb(pc::kDacWriteIndex, 0);
  for (int k = 0; k < 32; ++k) {
    pc::outb(pc::kDacData, uint8_t(k));
    pc::outb(pc::kDacData, uint8_t(63 - k));
    pc::outb(pc::kDacData, uint8_t(2 * k));
  }
  for (int k = 1; k <= 9; ++k) {
    display::wait_retrace();
    for (uint32_t o = 0; o < 64000; ++o) pc::write8(pc::kVideoWindow + o, uint8_t(k));
    if (k == 9) break;  // the last picture is taken at the mode change
    pc::pause_ms(3);
  }
  display::set_video_mode(display::kModeText);
  pc::console_write("Hi\r\n\x01");
  display::wait_retrace();  // retrace 10: the text screen as the card draws it
  pc::pause_ms(1);
  return 0;
}

}  // namespace

TEST(SimCaptures, ListedRetracesShowWhatWasDrawnRightAfterTheWait) {
  const std::string dir = simtest::scratch_dir();
  sim::Options o = simtest::quiet();
  o.frames = "2,4-9/2,9,10";
  o.out_dir = dir + "/frames";
  EXPECT_EQ(sim::run(o, colour_program), 0);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(o.out_dir))
    files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  const std::vector<std::string> expected = {"frame-000002.png", "frame-000004.png", "frame-000006.png",
                                             "frame-000008.png", "frame-000009.png", "frame-000010.png"};
  EXPECT_EQ(files, expected);
  {
    pc::TextScreen screen;
    screen.write("Hi\r\n\x01", 5);
    std::vector<uint8_t> want(size_t(pc::kTextWidth) * pc::kTextHeight * 3);
    screen.render_colour(want.data(), pc::cursor_lit(10), 3);
    const simtest::Picture p = simtest::read_png(o.out_dir + "/frame-000010.png");
    ASSERT_EQ(p.width, pc::kTextWidth);
    ASSERT_EQ(p.height, pc::kTextHeight);
    EXPECT_EQ(std::memcmp(p.at(0, 0), want.data(), want.size()), 0) << "the text screen's picture";
  }
  for (int k : {2, 4, 6, 8, 9}) {
    char name[64];
    std::snprintf(name, sizeof name, "/frame-%06d.png", k);
    const simtest::Picture p = simtest::read_png(o.out_dir + name);
    ASSERT_EQ(p.width, 320);
    ASSERT_EQ(p.height, 400);
    const uint8_t want[3] = {pc::dac_to_8bit(uint8_t(k)), pc::dac_to_8bit(uint8_t(63 - k)),
                             pc::dac_to_8bit(uint8_t(2 * k))};
    for (int y : {0, 199, 200, 399})
      for (int x : {0, 319}) EXPECT_EQ(std::memcmp(p.at(x, y), want, 3), 0) << name << " " << x << "," << y;
  }
}

TEST(SimCaptures, BadOptionsAreRefusedBeforeTheProgramRuns) {
  bool ran = false;
  auto program = [&] {
    ran = true;
    return 0;
  };
  sim::Options o = simtest::quiet();
  o.keys = "1:nokey";
  EXPECT_EQ(sim::run(o, program), 2);
  o = simtest::quiet();
  o.log_path = "/nonexistent-folder/log.jsonl";
  EXPECT_EQ(sim::run(o, program), 2);
  EXPECT_FALSE(ran);
}

// --- a whole run ----------------------------------------------------------------------------------

namespace {

struct Tone {
  uint64_t open_us = 0, frames = 0;
  static void on_timer(void* self, uint64_t now_us) {
    auto& t = *static_cast<Tone*>(self);
    for (const uint64_t due = (now_us - t.open_us) * 44100 / 1000000; t.frames < due; ++t.frames) {
      const int16_t v = int16_t(((t.frames / 50) & 1) ? 3000 : -3000);
      const int16_t frame[2] = {v, v};
      pc::audio_out().queue(frame, 4);
    }
  }
};

// Menu text, a tone, pictures that follow the keys, and a wait for keys that outlives the run.
int busy_program() {
  pc::console_write("1 or 2?\r\n");
  Tone tone;
  tone.open_us = pc::time_us();
  if (!pc::audio_out().open(44100)) return 1;
  pc::audio_out().set_timer_handler(&Tone::on_timer, &tone);
  display::set_video_mode(display::kMode13h);
  display::enter_unchained_mode();
  uint8_t colour = 1;
  for (int f = 0;; ++f) {
    display::wait_retrace();
    display::show_page(f & 1);
    pc::outb(pc::kDacWriteIndex, colour);
    pc::outb(pc::kDacData, uint8_t(f & 63));
    pc::outb(pc::kDacData, 20);
    pc::outb(pc::kDacData, uint8_t(63 - (f & 63)));
    display::select_planes(uint8_t(1 << (f & 3)));
    for (uint32_t i = 0; i < 80 * 40; ++i) pc::write8(display::page_base[f & 1] + 80 * 100 + i, colour);
    while (pc::console_key_waiting()) {
      const uint8_t k = pc::console_read_key();
      colour = uint8_t(colour + k);
      pc::console_write(&k, 1);
      pc::log_event("seen", {{"port", unsigned(pc::keyboard_data_port())}});
    }
    pc::pause_ms(5);
  }
}

}  // namespace

TEST(SimRun, TwoRunsWithTheSameArgumentsWriteTheSameBytes) {
  const std::string base = simtest::scratch_dir();
  auto one_run = [&](const std::string& name, std::string& console) {
    const std::string dir = base + "/" + name;
    std::filesystem::create_directories(dir);
    sim::Options o = simtest::quiet();
    o.keys = "0.1:a,0.3:up,0.35:+,0.5:esc-down";
    o.until_s = 0.75;
    o.frames = "1-60/7";
    o.out_dir = dir + "/frames";
    o.wav_path = dir + "/sound.wav";
    o.log_path = dir + "/log.jsonl";
    const int status = sim::run(o, [&] {
      const auto& h = static_cast<sim::SimHost&>(pc::host());
      try {
        return busy_program();
      } catch (...) {
        console = h.console_output();
        throw;
      }
    });
    EXPECT_EQ(status, 3);  // --until ended it
    return dir;
  };
  std::string c1, c2;
  const std::string a = one_run("a", c1);
  const std::string b = one_run("b", c2);
  EXPECT_EQ(c1, std::string("1 or 2?\r\na\0\x48+", 13));
  EXPECT_EQ(c1, c2);
  size_t compared = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    const std::filesystem::path rel = std::filesystem::relative(e.path(), a);
    EXPECT_EQ(simtest::read_file(e.path().string()),
              simtest::read_file((std::filesystem::path(b) / rel).string()))
        << rel;
    ++compared;
  }
  EXPECT_EQ(compared, 2u + 8u);  // the WAV, the log and frames 1, 8, ..., 50 (the run ends in retrace 52)
  // the WAV spans the whole run: open at 0 to the end at 0.75 s
  EXPECT_EQ(simtest::read_file(a + "/sound.wav").size(), 44u + 33075u * 4);
  const std::vector<uint8_t> log = simtest::read_file(a + "/log.jsonl");
  const std::string text(log.begin(), log.end());
  EXPECT_NE(text.find("\"event\":\"exit\",\"status\":3}\n"), std::string::npos);
  EXPECT_EQ(text.rfind("{\"t\":750,"), text.rfind('{'));  // the exit line is last, at the end time
}
