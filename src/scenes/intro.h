#pragma once
// The intro: a timeline driven by the intro module, ending on the finished menu screen. It reads
// the music's position and row and port 60h; it draws into the display pages, uploads the DAC,
// moves draw_page and the buttons' fly-in state, and sets player_volume to `volume` when the
// title drops in.
#include <cstdint>

#include "display/palette.h"

namespace scenes {

void run_intro(int32_t volume);
// Returns once the music plays (position, row), or has passed it.
void wait_song_point(int16_t position, uint16_t row);
void zoom_scene(const display::Palette& start, const display::Palette& end, const uint8_t* picture,
                int frames);
void footer_drop();
void divider_slide();
void button_fly_in();

}  // namespace scenes
