#include "display/video.h"

#include "platform/pc.h"

namespace display {

uint32_t draw_page = 0;

void set_video_mode(uint8_t mode) { pc::bios_set_mode(mode); }

void clear_video_memory() {
  for (uint32_t i = 0; i < 16384; ++i) pc::write32(pc::kVideoWindow + 4 * i, 0);
}

void enter_unchained_mode() {
  pc::outw(pc::kCrtcIndex, 0x4009);  // Maximum Scan Line: each row scanned once, 400 lines
  pc::outw(pc::kCrtcIndex, 0x0014);  // Underline Location: doubleword addressing off
  pc::outw(pc::kCrtcIndex, 0xE317);  // Mode Control: byte addressing
  pc::outw(pc::kSeqIndex, 0x0604);   // Memory Mode: chain-4 off, odd/even off, extended memory
  pc::log_event("mode", {{"mode", "unchained"}});
}

void set_display_start(uint16_t offset) {
  pc::outw(pc::kCrtcIndex, uint16_t((offset & 0xFF) << 8 | 0x0D));
  pc::outw(pc::kCrtcIndex, uint16_t((offset & 0xFF00) | 0x0C));
}

void show_page(DisplayPage index) { set_display_start(uint16_t(index << 15)); }

void wait_retrace() {
  pc::disable_interrupts();
  while (pc::inb(pc::kInputStatus1) & 0x08) {
  }
  while (!(pc::inb(pc::kInputStatus1) & 0x08)) {
  }
  pc::enable_interrupts();
}

void select_planes(uint8_t mask) {
  pc::outb(pc::kSeqIndex, 0x02);
  pc::outb(pc::kSeqData, mask);
}

}  // namespace display
