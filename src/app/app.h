#pragma once
// Program flow: start-up, the main sequence, the menu loop and the shutdown. It owns the menu's
// state (menu_state.h) and current_module, and is the only part that loads and frees modules.
#include <cstdint>
#include <string>

#include "app/menu_state.h"
#include "music/music.h"
#include "platform/pc.h"
#include "scenes/keys.h"

namespace app {

extern music::Module* current_module;  // the one module loaded

using scenes::esc_held;
using scenes::kEscMakeCode;
using scenes::poll_key;
using scenes::read_key;

// The whole program, from the device menu to the closing text; returns the exit status.
int run_disk();

// Makes the first folder that holds any of the disk's files the one they are read from: the
// current folder, the executable's, or an installed copy's share/quillmar.
void choose_data_folder();

void menu_loop();
void switch_song(int song);

// An orderly stop: music off, card shut down, text mode, then `message` on its own line and a
// non-zero exit status.
struct FatalStop {
  std::string message;
};
// load_module, or a FatalStop naming the file and the library's reason.
music::Module* load_module_or_stop(const char* file_name);
// The stop for a module that did not load, with the music layer's reason.
FatalStop module_fault(const char* file_name);
// The module becomes current_module, ready to play: player_init and the channel count.
void start_module(music::Module* module);
// Music off and current_module released; nothing if no module is loaded.
void release_music();

}  // namespace app
