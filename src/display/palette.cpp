/*
 * Loads the DAC and fades between palettes, one step per retrace. A fade first turns two palettes
 * into a 16.16 value and step for each component; then each frame waits for the retrace, pumps the
 * music and moves the ramp on. The panel fade keeps its tables on the stack, while the
 * whole-palette fade takes them from WholePaletteTables and lowers the music volume alongside.
 */
#include "display/palette.h"

#include <new>

#include "display/video.h"
#include "music/music.h"
#include "platform/pc.h"

namespace display {

void upload_palette(const Palette& palette) {
  pc::outb(pc::kDacWriteIndex, 0);
  for (uint8_t c : palette) pc::outb(pc::kDacData, uint8_t(c >> 2));
}

void fade_ramp_init(FadeRamp& ramp, const Palette& from, const Palette& to, int first_entry,
                    int component_count, int frames) {
  if (frames < 1) frames = 1;  // no fade is shorter than one frame
  ramp.first_entry = first_entry;
  ramp.component_count = component_count;
  const int first_byte = 3 * first_entry;
  for (int i = 0; i < component_count; ++i) {
    const int32_t s = int32_t(from[size_t(first_byte + i)]) * 65536;
    const int32_t t = int32_t(to[size_t(first_byte + i)]) * 65536;
    ramp.current[i] = s;
    // The added half makes up for the truncation: 0 to 4 in 3 frames steps by 98304 and ends at
    // 294912, DAC value 1; without it the sum stops at 262143, DAC value 0.
    ramp.step[i] = (t - s + 32768) / frames;  // truncates toward zero
  }
}

void fade_ramp_step(FadeRamp& ramp) {
  // Set once per frame: the DAC moves to the next entry itself after three data bytes.
  pc::outb(pc::kDacWriteIndex, uint8_t(ramp.first_entry));
  int32_t* current = ramp.current;
  const int32_t* step = ramp.step;
  for (int i = 0; i < ramp.component_count; ++i) {
    current[i] += step[i];
    // 16 fraction bits off, and 8 bits down to the DAC's 6
    pc::outb(pc::kDacData, uint8_t((current[i] >> 18) & 255));
  }
}

namespace {
// Stands in for the heap when the tables cannot be had, so that the fade still runs as usual.
int32_t g_spare_current[kWholePaletteComponents];
int32_t g_spare_step[kWholePaletteComponents];
}  // namespace

WholePaletteTables::WholePaletteTables()
    : current(new (std::nothrow) int32_t[kWholePaletteComponents]),
      step(new (std::nothrow) int32_t[kWholePaletteComponents]) {
  if (current && step) return;
  // One of the two may have been allocated; deleting the null one does nothing.
  delete[] current;
  delete[] step;
  current = g_spare_current;
  step = g_spare_step;
  spare = true;
}

WholePaletteTables::~WholePaletteTables() {
  // The spare pair is static and must not reach delete[].
  if (spare) return;
  delete[] current;
  delete[] step;
}

void fade_panel_colours(const Palette& from, const Palette& to, int frames) {
  if (frames < 1) frames = 1;
  int32_t current[kPanelComponents];
  int32_t step[kPanelComponents];
  FadeRamp ramp{0, 0, current, step};
  fade_ramp_init(ramp, from, to, kPanelFirstEntry, kPanelComponents, frames);
  for (int k = 0; k < frames; ++k) {
    wait_retrace();
    music::sound_update();
    fade_ramp_step(ramp);
    pc::pause_ms(5);
  }
}

void exit_fade(const Palette& from, const Palette& to, int frames) {
  if (frames < 1) frames = 1;
  WholePaletteTables tables;
  FadeRamp ramp{0, 0, tables.current, tables.step};
  fade_ramp_init(ramp, from, to, 0, kWholePaletteComponents, frames);
  int32_t vol = int32_t(music::player_volume()) * 65536;
  // The fraction lets slow fades work: volume 100 over 200 frames loses half a unit per frame.
  const int32_t vstep = vol / frames;
  for (int k = 0; k < frames; ++k) {
    wait_retrace();
    music::sound_update();
    music::set_player_volume(uint8_t(vol >> 16));
    vol -= vstep;
    fade_ramp_step(ramp);
    pc::pause_ms(5);
  }
}

}  // namespace display
