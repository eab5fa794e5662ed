#pragma once
// Program flow: start-up, the main sequence, the menu loop and the shutdown.
#include <cstdint>
#include <string>

#include "music/music.h"

namespace app {

extern int32_t current_song;                // -1 while the intro module plays
extern music::Module* current_module;       // the one module loaded

uint8_t poll_key();  // a waiting console byte, or 255
uint8_t read_key();  // waits for a console byte
bool esc_held();     // port 60h reads the Esc make code

// The whole program, from the device menu to the closing text; returns the exit status.
int run_disk();

void menu_loop();
void switch_song(int song);

// An orderly stop: music off, card shut down, text mode, then `message` on its own line and a
// non-zero exit status.
struct FatalStop {
  std::string message;
};

}  // namespace app
