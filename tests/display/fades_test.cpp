// Palette upload and the fade loops on the simulated PC, watched through the DAC, the port log
// and virtual time.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <random>
#include <vector>

#include "display/palette.h"
#include "display/video.h"
#include "music/music.h"
#include "platform/pc.h"
#include "platform/retrace_clock.h"
#include "platform/sim/sim_host.h"

// Whole-palette fades take their tables with the nothrow form of new[]; a test can make the
// heap refuse them.
static bool g_refuse_nothrow_arrays = false;
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (g_refuse_nothrow_arrays) return nullptr;
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

using display::Palette;

Palette random_palette(uint32_t seed) {
  std::mt19937 rng(seed);
  Palette p;
  for (auto& c : p) c = uint8_t(rng());
  return p;
}

std::array<uint8_t, 768> dac_of(const Palette& p) {
  std::array<uint8_t, 768> d;
  for (size_t i = 0; i < 768; ++i) d[i] = uint8_t(p[i] >> 2);
  return d;
}

// The writes to the DAC in order: runs of data bytes, each opened by a write-index byte.
struct DacRun {
  uint8_t index;
  std::vector<uint8_t> data;
};
std::vector<DacRun> dac_runs() {
  std::vector<DacRun> runs;
  for (const pc::PortAccess& a : pc::bus_log().port_log) {
    if (!a.write) continue;
    if (a.port == pc::kDacWriteIndex) runs.push_back({a.value, {}});
    if (a.port == pc::kDacData) {
      if (runs.empty()) runs.push_back({0xFF, {}});  // data with no index before it
      runs.back().data.push_back(a.value);
    }
  }
  return runs;
}

class Fades : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options o;
    o.console_to_stdout = false;
    host_ = std::make_unique<sim::SimHost>(o);
    host_->install();
    display::set_video_mode(display::kMode13h);
    display::enter_unchained_mode();
  }
  void TearDown() override {
    g_refuse_nothrow_arrays = false;
    pc::bus_log().recording = false;
    pc::audio_out().set_timer_handler(nullptr, nullptr);
    host_->finish(0);
  }
  void record() {
    pc::bus_log().port_log.clear();
    pc::bus_log().recording = true;
  }
  std::unique_ptr<sim::SimHost> host_;
};

TEST_F(Fades, UploadSendsEveryComponentFromIndexZero) {
  const Palette p = random_palette(1);
  record();
  display::upload_palette(p);
  const std::vector<DacRun> runs = dac_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].index, 0);
  const std::array<uint8_t, 768> d = dac_of(p);
  EXPECT_EQ(runs[0].data, std::vector<uint8_t>(d.begin(), d.end()));
  EXPECT_EQ(pc::vga().dac, dac_of(p));
}

TEST_F(Fades, FirstStepIsOneStepPastTheStart) {
  const Palette from = random_palette(2), to = random_palette(3);
  int32_t current[195], step[195];
  display::FadeRamp ramp{0, 0, current, step};
  display::fade_ramp_init(ramp, from, to, 191, 195, 25);
  record();
  display::fade_ramp_step(ramp);
  const std::vector<DacRun> runs = dac_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].index, 191);
  ASSERT_EQ(runs[0].data.size(), 195u);
  for (int i = 0; i < 195; ++i) {
    const int32_t s = from[size_t(573 + i)] * 65536, t = to[size_t(573 + i)] * 65536;
    EXPECT_EQ(runs[0].data[size_t(i)], uint8_t((s + (t - s + 32768) / 25) >> 18)) << i;
  }
}

// Entries 0..190 keep what the DAC held; each frame sends 195 components from index 191, just
// after a retrace begins, and the last frame lands on the target.
TEST_F(Fades, PanelFadeTouchesOnlyThePanelColours) {
  for (int frames : {1, 25}) {
    const Palette shown = random_palette(4), from = random_palette(5), to = random_palette(6);
    display::upload_palette(shown);
    record();
    const uint64_t retrace0 = host_->retraces();
    display::fade_panel_colours(from, to, frames);
    const std::vector<DacRun> runs = dac_runs();
    ASSERT_EQ(runs.size(), size_t(frames));
    for (const DacRun& r : runs) {
      EXPECT_EQ(r.index, 191);
      EXPECT_EQ(r.data.size(), 195u);
    }
    std::array<uint8_t, 768> expected = dac_of(shown);
    for (int i = 573; i < 768; ++i) expected[size_t(i)] = uint8_t(to[size_t(i)] >> 2);
    EXPECT_EQ(pc::vga().dac, expected) << frames;
    // one retrace a frame, then 5 ms in each
    EXPECT_EQ(host_->retraces(), retrace0 + uint64_t(frames));
    EXPECT_EQ(pc::time_us(), pc::retrace_start_us(retrace0 + uint64_t(frames)) + 5000);
  }
}

// player_volume per frame, read by the card's timer while each frame pauses.
struct VolumeByFrame {
  std::map<uint64_t, int> volume;  // retrace number -> the volume during its pause
  sim::SimHost* host = nullptr;
  static void tick(void* self, uint64_t) {
    auto* v = static_cast<VolumeByFrame*>(self);
    v->volume[v->host->retraces()] = music::player_volume();
  }
};

TEST_F(Fades, ExitFadeLowersTheVolumeInStep) {
  struct Case {
    int start_volume;
    bool heap_refuses;
  } cases[] = {{100, false}, {0, false}, {100, true}};
  for (const Case& c : cases) {
    music::set_player_volume(uint8_t(c.start_volume));
    display::upload_palette(random_palette(7));
    const Palette from = random_palette(8), to{};
    VolumeByFrame seen;
    seen.host = host_.get();
    const uint64_t retrace0 = host_->retraces();
    pc::audio_out().set_timer_handler(&VolumeByFrame::tick, &seen);
    g_refuse_nothrow_arrays = c.heap_refuses;
    ASSERT_EQ(display::WholePaletteTables{}.spare, c.heap_refuses);
    record();
    display::exit_fade(from, to, 400);
    g_refuse_nothrow_arrays = false;
    pc::audio_out().set_timer_handler(nullptr, nullptr);

    // 100 in frame 0, then each value from 99 down to 1 for four frames, then 0 for three
    std::vector<int> expected(400, 0);
    if (c.start_volume == 100) {
      expected[0] = 100;
      for (int k = 1; k < 397; ++k) expected[size_t(k)] = 99 - (k - 1) / 4;
    }
    for (int k = 0; k < 400; ++k)
      ASSERT_EQ(seen.volume[retrace0 + 1 + uint64_t(k)], expected[size_t(k)])
          << "frame " << k << " from " << c.start_volume << (c.heap_refuses ? ", no heap" : "");
    EXPECT_EQ(music::player_volume(), 0);

    const std::vector<DacRun> runs = dac_runs();
    ASSERT_EQ(runs.size(), 400u);
    for (const DacRun& r : runs) {
      EXPECT_EQ(r.index, 0);
      EXPECT_EQ(r.data.size(), 768u);
    }
    EXPECT_EQ(pc::vga().dac, dac_of(to));
    EXPECT_EQ(host_->retraces(), retrace0 + 400);
  }
}

}  // namespace
