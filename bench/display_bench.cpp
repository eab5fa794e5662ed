// The display kernels on the VGA model: what one call costs against a 70 Hz frame (14.27 ms).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "display/blit.h"
#include "display/palette.h"
#include "display/video.h"
#include "display/zoom.h"
#include "platform/pc.h"

namespace {

std::vector<uint8_t> noise(size_t n, uint32_t seed, int zero_in = 0) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    b = uint8_t(rng());
    if (zero_in && rng() % uint32_t(zero_in) == 0) b = 0;
  }
  return v;
}

void planar_card() {
  pc::VgaModel& v = pc::vga();
  v.set_mode(pc::VideoMode::mode13h);
  v.seq[4] = 0x06;      // chain-4 off
  v.crtc[0x09] = 0x40;  // 400 rows
  v.crtc[0x14] = 0x00;
  v.crtc[0x17] = 0xE3;
  pc::bus_log().recording = false;
}

void BM_copy_to_planar_page(benchmark::State& state) {
  planar_card();
  const std::vector<uint8_t> picture = noise(320 * 400, 1);
  for (auto _ : state) {
    display::copy_to_planar(picture.data(), display::page_base[1], 320 * 400);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 320 * 400);
}
BENCHMARK(BM_copy_to_planar_page);

// The widest song button, erased from the background as the menu does.
void BM_blit_block_button(benchmark::State& state) {
  planar_card();
  const std::vector<uint8_t> background = noise(320 * 292 + 16, 2);
  const display::SpriteRect r = display::make_sprite_rect(25, 200, 270, 24);
  for (auto _ : state) {
    display::blit_block(background.data(), display::page_base[0], r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_blit_block_button);

void BM_blit_sprite_button(benchmark::State& state) {
  planar_card();
  const std::vector<uint8_t> image = noise(270 * 24, 3, 4);  // a quarter transparent
  const display::SpriteRect r = display::make_sprite_rect(25, 200, 270, 24);
  for (auto _ : state) {
    display::blit_sprite(image.data(), display::page_base[0], r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_blit_sprite_button);

void BM_zoom_blit(benchmark::State& state) {
  pc::vga().set_mode(pc::VideoMode::mode13h);
  const std::vector<uint8_t> picture = noise(64000, 4);
  const uint32_t scale = uint32_t(state.range(0));
  for (auto _ : state) {
    display::zoom_blit(picture.data(), scale);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_zoom_blit)->Arg(16383)->Arg(65151);

// One frame of a whole-palette fade: 768 components to the DAC. The ramp is set up again
// outside the timing now and then so that it keeps moving within its range.
void BM_fade_step_whole_palette(benchmark::State& state) {
  pc::vga().set_mode(pc::VideoMode::mode13h);
  const std::vector<uint8_t> a = noise(768, 5), b = noise(768, 6);
  display::Palette from, to;
  std::copy(a.begin(), a.end(), from.begin());
  std::copy(b.begin(), b.end(), to.begin());
  int32_t current[768], step[768];
  display::FadeRamp ramp{0, 0, current, step};
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      display::fade_ramp_init(ramp, from, to, 0, 768, 400);
      left = 400;
      state.ResumeTiming();
    }
    display::fade_ramp_step(ramp);
    --left;
  }
}
BENCHMARK(BM_fade_step_whole_palette);

void BM_scan_out_argb(benchmark::State& state) {
  planar_card();
  const std::vector<uint8_t> picture = noise(320 * 400, 7);
  display::copy_to_planar(picture.data(), display::page_base[0], 320 * 400);
  std::vector<uint32_t> out(320 * 400);
  for (auto _ : state) {
    pc::vga().scan_out_argb(out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_scan_out_argb);

}  // namespace
