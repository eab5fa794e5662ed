#pragma once
// The menu screen: buttons, title bar, info and credits panels and the transitions between them.
#include <cstdint>

#include "display/palette.h"
#include "resources/tables.h"

namespace scenes {

void redraw_buttons();
void erase_buttons();
void compose_title(const resources::TitleLine& line);
void title_slide_in();
void title_slide_out();
void title_swap_out(const display::Palette& start, const display::Palette& end);
void title_swap_in(const display::Palette& start, const display::Palette& end);
void compose_info(const uint8_t* info_text);
void compose_credits(const uint8_t* credits_text);
void show_panel_work();
void restore_panel_area();

void open_info_panel(int song);
void close_info_panel();
void credits_to_info(int song);
void open_credits_panel(bool info_open);
void close_credits_panel(int song);  // -1: no song started yet
void refresh_info_panel(int song);

}  // namespace scenes
