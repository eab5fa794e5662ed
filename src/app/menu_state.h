#pragma once
// The menu's state. The program flow owns it: the menu loop (menu_loop.cpp) alone changes it, the
// start-up hands `volume` to the player; the presentation is given what it needs of it as
// arguments and never reads it here.
#include <cstdint>

namespace app {

extern int32_t current_song;         // the song table index started last; -1 while the intro module plays
extern int32_t volume;               // the listener's music volume, 0..100; initially 100
extern int32_t selected_button;      // the highlighted button, 0..5; -1 while none has been yet
extern uint32_t info_panel_open;     // the info panel shows in place of the buttons
extern uint32_t credits_panel_open;  // the credits panel shows (never both set)

}  // namespace app
