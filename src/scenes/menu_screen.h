#pragma once
// The menu screen: buttons, title bar, info and credits panels and the transitions between them.
//
// They draw into the composition buffers and both display pages, upload the DAC, move draw_page
// and, in the title slides, lower and restore player_volume. The menu's state is the program
// flow's (app/menu_state.h): what they need of it comes as arguments (`selected`: the highlighted
// button, -1 for none; `volume`: the listener's volume, 0..100).
#include <cstdint>

#include "display/palette.h"
#include "resources/tables.h"

namespace scenes {

void redraw_buttons(int32_t selected);
void erase_buttons();
void compose_title(const resources::TitleLine& line);
void title_slide_in(int32_t volume);   // player_volume = volume first
void title_slide_out(int32_t volume);  // player_volume falls from volume to 0
void title_swap_out(const display::Palette& start, const display::Palette& end);
void title_swap_in(const display::Palette& start, const display::Palette& end);
void compose_info(const uint8_t* info_text);
void compose_credits(const uint8_t* credits_text);
void show_panel_work();
void restore_panel_area();

void open_info_panel(int song);
void close_info_panel(int32_t selected);
void credits_to_info(int song);
void open_credits_panel(bool info_open);
void close_credits_panel(int song, int32_t selected);  // song -1: no song started yet
void refresh_info_panel(int song);

}  // namespace scenes
