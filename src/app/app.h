#pragma once
// Program flow: start-up, the main sequence, the menu loop and the shutdown.
#include <cstdint>
#include <string>

#include "music/music.h"
#include "platform/pc.h"

namespace app {

extern int32_t current_song;                // -1 while the intro module plays
extern music::Module* current_module;       // the one module loaded

// The console and the keyboard port. Inline, so that the scenes can test Esc without linking
// the program flow.
inline uint8_t poll_key() {  // a waiting console byte, or 255
  return pc::console_key_waiting() ? pc::console_read_key() : uint8_t(255);
}
inline uint8_t read_key() { return pc::console_read_key(); }  // waits for a console byte
inline constexpr uint8_t kEscMakeCode = 0x01;
inline bool esc_held() { return pc::keyboard_data_port() == kEscMakeCode; }  // port 60h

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

}  // namespace app
