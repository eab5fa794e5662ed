#pragma once
// The VGA card: four 64 KB planes behind the window at 0xA0000, the sequencer, the CRTC
// registers the program touches, the DAC and the latched start address. A plain struct that
// owns its memory; the host steps it (latch at each retrace) and reads its picture (scan_out).
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text_screen.h"

namespace pc {

inline constexpr uint32_t kVideoWindow = 0xA0000;
inline constexpr uint32_t kVideoWindowSize = 0x10000;
inline constexpr int kScreenWidth = 320;
inline constexpr int kScreenHeight = 400;  // every picture the card shows is 320 x 400

// Port numbers the program uses.
inline constexpr uint16_t kSeqIndex = 0x3C4, kSeqData = 0x3C5;
inline constexpr uint16_t kDacWriteIndex = 0x3C8, kDacData = 0x3C9;
inline constexpr uint16_t kCrtcIndex = 0x3D4, kCrtcData = 0x3D5;
inline constexpr uint16_t kInputStatus1 = 0x3DA;

// Register indexes the program uses.
inline constexpr uint8_t kSeqMapMask = 0x02, kSeqMemoryMode = 0x04;
inline constexpr uint8_t kCrtcMaxScanLine = 0x09, kCrtcStartHigh = 0x0C, kCrtcStartLow = 0x0D,
                         kCrtcOffset = 0x13, kCrtcUnderline = 0x14, kCrtcModeControl = 0x17;

enum class VideoMode : uint8_t { text = 0x03, mode13h = 0x13 };

// One port access, for tests that watch the bus.
struct PortAccess {
  uint16_t port = 0;
  uint8_t value = 0;
  bool write = true;
};
// The bus between the program and the card as tests watch it: off unless `recording` is set.
struct BusLog {
  bool recording = false;
  std::vector<PortAccess> port_log;
  uint64_t dac_data_writes = 0;  // bytes written to 3C9h since the log was cleared
};

struct VgaModel {
  std::array<std::array<uint8_t, kVideoWindowSize>, 4> planes{};
  std::array<uint8_t, 8> seq{};      // sequencer registers 00h..07h (02h Map Mask, 04h Memory Mode)
  std::array<uint8_t, 0x19> crtc{};  // CRTC registers 00h..18h (09h, 0Ch, 0Dh, 14h, 17h used)
  uint8_t seq_index = 0;
  uint8_t crtc_index = 0;
  std::array<uint8_t, 768> dac{};  // 256 entries x (r, g, b), six bits each
  uint16_t dac_write_index = 0;    // component position: entry * 3 + component
  VideoMode mode = VideoMode::text;
  uint16_t latched_start = 0;  // the start address taken at the last retrace

  // CPU writes to the window since power-on (a mode set counts too): a host that sees it
  // unchanged knows video memory is as it last looked, without comparing 256 KB.
  uint64_t memory_writes = 0;
  // Text mode's screen, which the console writes into while the card is in text mode.
  TextScreen text;

  // BIOS int 10h AH=00h: registers to the mode's defaults, memory and DAC cleared.
  void set_mode(VideoMode m);

  void port_write(uint16_t port, uint8_t value);
  // The registers by name.
  uint8_t map_mask() const { return seq[kSeqMapMask] & 0x0F; }
  bool chain4() const { return (seq[kSeqMemoryMode] & 0x08) != 0; }
  uint16_t start_address() const { return uint16_t(crtc[kCrtcStartHigh] << 8 | crtc[kCrtcStartLow]); }
  // Each memory row is shown on this many lines (Maximum Scan Line, bits 0..4, plus one).
  uint32_t lines_per_row() const { return (crtc[kCrtcMaxScanLine] & 0x1Fu) + 1; }
  // Doubleword addressing (Underline Location bit 6): the linear rows of mode 13h; off, the
  // planar byte mode of 80 bytes a row in each plane.
  bool doubleword() const { return (crtc[kCrtcUnderline] & 0x40) != 0; }
  void latch() { latched_start = start_address(); }

  // The bytes of each plane that the picture is made of: `length` bytes from `first`, wrapping
  // at the end of the planes.
  struct PlaneRange {
    uint32_t first = 0, length = 0;
  };
  PlaneRange displayed_range() const;

  // CPU access to the window; `offset` is the address minus 0xA0000, below 64 KB.
  void write8(uint32_t offset, uint8_t value) {
    ++memory_writes;
    if (chain4()) {
      planes[offset & 3][offset & 0xFFFC] = value;
      return;
    }
    const uint8_t mask = map_mask();
    if (mask & 1) planes[0][offset] = value;
    if (mask & 2) planes[1][offset] = value;
    if (mask & 4) planes[2][offset] = value;
    if (mask & 8) planes[3][offset] = value;
  }
  // Four bytes at offsets o..o+3 (o at most 0xFFFC), lowest first: the same as four write8.
  void write32(uint32_t offset, uint32_t value) {
    ++memory_writes;
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
    if (chain4()) {
      if ((offset & 3) == 0) {  // aligned: one byte into each plane
        for (size_t p = 0; p < 4; ++p) planes[p][offset] = bytes[p];
        return;
      }
    } else if (const uint8_t mask = map_mask(); (mask & (mask - 1)) == 0) {
      // one plane (or none), as the blitters select them
      if (mask) std::memcpy(&planes[size_t(std::countr_zero(mask))][offset], bytes, 4);
      return;
    }
    write32_other(offset, value);
  }
  void write32_other(uint32_t offset, uint32_t value);  // several planes, or chain-4 unaligned
  uint8_t read8(uint32_t offset) const {
    if (chain4()) return planes[offset & 3][offset & 0xFFFC];
    return planes[0][offset];  // read map 0 (Graphics Controller read map select left at 0)
  }

  // The displayed 320 x 400 picture as palette indexes, from the latched start address.
  // Empty-handed in text mode (returns false).
  bool scan_out_indexes(uint8_t* out /* 320 * 400 */) const;
  // The same as 8-bit RGB, 3 bytes a pixel; a DAC value c shows as (c << 2) | (c >> 4).
  bool scan_out_rgb(uint8_t* out /* 320 * 400 * 3 */) const;
  // The same as 0xAARRGGBB words, for a host's texture.
  bool scan_out_argb(uint32_t* out /* 320 * 400 */) const;
};

// A six-bit DAC value as the 8-bit colour the monitor shows.
constexpr uint8_t dac_to_8bit(uint8_t c) { return uint8_t((c << 2) | (c >> 4)); }

}  // namespace pc
