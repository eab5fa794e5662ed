#pragma once
// Palette upload and fades through the DAC, in 16.16 fixed point. They write the DAC; the fades
// wait for the retrace and pump the music each frame, and exit_fade also lowers player_volume.
#include <array>
#include <cstdint>

namespace display {

// 256 entries of red, green, blue, 8 bits each; the DAC shows a component c as c >> 2.
using Palette = std::array<uint8_t, 768>;

inline constexpr int kPanelFirstEntry = 191;  // panel_colours: entries 191..255
inline constexpr int kPanelFirstByte = 573;
inline constexpr int kPanelComponents = 195;
inline constexpr int kWholePaletteComponents = 768;

// Per component of a range: the current value and the step, both 16.16.
struct FadeRamp {
  int first_entry = 0;
  int component_count = 0;
  int32_t* current = nullptr;  // component_count values
  int32_t* step = nullptr;     // component_count values
};

// The two 768-entry tables of a whole-palette ramp, taken from the heap for the length of one
// fade and released with it. When the heap has none to give, a built-in pair stands in (one
// whole-palette fade runs at a time), so the fade looks the same either way.
struct WholePaletteTables {
  WholePaletteTables();
  ~WholePaletteTables();
  WholePaletteTables(const WholePaletteTables&) = delete;
  WholePaletteTables& operator=(const WholePaletteTables&) = delete;
  int32_t* current = nullptr;
  int32_t* step = nullptr;
  bool spare = false;  // the built-in pair is in use
};

void upload_palette(const Palette& palette);
// Reads only the components of the range; frames >= 1. The ramp's arrays are the caller's.
void fade_ramp_init(FadeRamp& ramp, const Palette& from, const Palette& to, int first_entry,
                    int component_count, int frames);
void fade_ramp_step(FadeRamp& ramp);  // one frame: index to 3C8h, every component to 3C9h

// Entries 191..255 from `from` to `to` over `frames` retraces, pumping the music each frame.
void fade_panel_colours(const Palette& from, const Palette& to, int frames);
// All 256 entries, with player_volume falling in step to 0.
void exit_fade(const Palette& from, const Palette& to, int frames);

}  // namespace display
