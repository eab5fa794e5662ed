#pragma once
// Video modes, the two display pages of the 320 x 400 unchained mode, the start address and the
// wait for the vertical retrace. They write the card's registers and video memory, and draw_page;
// the retrace wait reads 3DAh with interrupts masked.
#include <array>
#include <cstdint>

namespace display {

inline constexpr uint8_t kMode13h = 0x13;
inline constexpr uint8_t kModeText = 0x03;

// 320 x 400, 256 colours, planar: 80 bytes a row in each plane, two pages.
struct UnchainedMode {
  static constexpr int width = 320;
  static constexpr int height = 400;
  static constexpr uint32_t row_bytes = 80;
  static constexpr uint32_t page_bytes = 32000;  // of each plane
};
using DisplayPage = int;  // 0 or 1

// CPU address of each page: plane offsets 0x0000 and 0x8000.
inline constexpr std::array<uint32_t, 2> page_base = {0xA0000, 0xA8000};
// The page the next double-buffered frame draws into; between frames, the page not shown.
extern uint32_t draw_page;

void set_video_mode(uint8_t mode);        // BIOS int 10h: 13h or 03h
void clear_video_memory();                // 65,536 zero bytes from 0xA0000 as 16,384 32-bit writes
void enter_unchained_mode();              // CRTC 09h, 14h, 17h, then sequencer 04h
void set_display_start(uint16_t offset);  // 0Dh (low) then 0Ch (high)
void show_page(DisplayPage index);        // start address index * 0x8000
void wait_retrace();                      // returns at the beginning of a vertical retrace
void select_planes(uint8_t mask);         // Map Mask: 02h to 3C4h, mask to 3C5h
inline void toggle_draw_page() { draw_page = (draw_page + 1) & 1; }

}  // namespace display
