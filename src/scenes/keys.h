#pragma once
// The console and the keyboard port as the program reads them: the menu loop and the device menu
// take console bytes, the fly-in and the menu look at port 60h for Esc held down.
#include <cstdint>

#include "platform/pc.h"

namespace scenes {

inline uint8_t poll_key() {  // a waiting console byte, or 255
  return pc::console_key_waiting() ? pc::console_read_key() : uint8_t(255);
}
inline uint8_t read_key() { return pc::console_read_key(); }  // waits for a console byte
inline constexpr uint8_t kEscMakeCode = 0x01;
inline bool esc_held() { return pc::keyboard_data_port() == kEscMakeCode; }  // port 60h

}  // namespace scenes
