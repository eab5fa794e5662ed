#include "platform/vga_model.h"

#include <algorithm>
#include <cstring>

namespace pc {

void VgaModel::set_mode(VideoMode m) {
  mode = m;
  ++memory_writes;
  for (auto& p : planes) p.fill(0);
  seq.fill(0);
  crtc.fill(0);
  dac.fill(0);
  seq_index = crtc_index = 0;
  dac_write_index = 0;
  seq[kSeqMapMask] = 0x0F;  // all four planes
  if (m == VideoMode::mode13h) {
    seq[kSeqMemoryMode] = 0x0E;     // chain-4 on, odd/even off, extended memory
    crtc[kCrtcMaxScanLine] = 0x41;  // each memory row scanned twice: 200 rows shown as 400 lines
    crtc[kCrtcOffset] = 0x28;       // 80 bytes a row
    crtc[kCrtcUnderline] = 0x40;    // doubleword addressing
    crtc[kCrtcModeControl] = 0xA3;  // word mode
  } else {
    seq[kSeqMemoryMode] = 0x02;
    crtc[kCrtcMaxScanLine] = 0x4F;
    crtc[kCrtcOffset] = 0x28;
    crtc[kCrtcUnderline] = 0x1F;
    crtc[kCrtcModeControl] = 0xA3;
  }
  latched_start = 0;
  if (m == VideoMode::text) text.clear();
}

void VgaModel::port_write(uint16_t port, uint8_t value) {
  switch (port) {
    case kSeqIndex: seq_index = value & 7; break;
    case kSeqData: seq[seq_index] = value; break;
    case kCrtcIndex: crtc_index = value; break;
    case kCrtcData:
      if (crtc_index < crtc.size()) crtc[crtc_index] = value;
      break;
    case kDacWriteIndex: dac_write_index = uint16_t(value * 3); break;
    case kDacData:
      dac[dac_write_index] = value & 0x3F;
      dac_write_index = uint16_t((dac_write_index + 1) % 768);
      break;
    default: break;
  }
}

void VgaModel::write32_other(uint32_t offset, uint32_t value) {
  const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  if (chain4()) {  // unaligned: the bytes fall into two plane addresses
    for (uint32_t i = 0; i < 4; ++i) write8(offset + i, bytes[i]);
    return;
  }
  const uint8_t mask = map_mask();
  for (size_t p = 0; p < 4; ++p)
    if (mask & (1u << p)) std::memcpy(&planes[p][offset], bytes, 4);
}

VgaModel::PlaneRange VgaModel::displayed_range() const {
  if (doubleword()) return {0, kVideoWindowSize};  // mode 13h: the whole planes
  return {latched_start, std::min<uint32_t>(kVideoWindowSize,
                                            80 * ((kScreenHeight + lines_per_row() - 1) / lines_per_row()))};
}

namespace {

// The displayed 320 x 400 picture, pixel by pixel in reading order: put(i, palette index).
template <typename Put>
bool scan_out(const VgaModel& v, Put put) {
  if (v.mode == VideoMode::text) return false;
  const uint32_t repeat = v.lines_per_row();
  if (v.doubleword()) {
    // doubleword (chain-4) scan-out: the linear 320-pixel rows of mode 13h
    const uint32_t base = uint32_t(v.latched_start) * 4;
    for (int line = 0; line < kScreenHeight; ++line) {
      const uint32_t row = uint32_t(line) / repeat;
      for (int x = 0; x < kScreenWidth; ++x) {
        const uint32_t o = (base + row * 320 + uint32_t(x)) & 0xFFFF;
        put(line * kScreenWidth + x, v.planes[o & 3][o & 0xFFFC]);
      }
    }
    return true;
  }
  // byte-mode planar scan-out: 80 bytes a row in each plane, four pixels a byte offset
  for (int line = 0; line < kScreenHeight; ++line) {
    const uint32_t row_start = uint32_t(v.latched_start) + uint32_t(line) / repeat * 80;
    const int first = line * kScreenWidth;
    for (int b = 0; b < 80; ++b) {
      const uint32_t o = (row_start + uint32_t(b)) & 0xFFFF;
      put(first + 4 * b + 0, v.planes[0][o]);
      put(first + 4 * b + 1, v.planes[1][o]);
      put(first + 4 * b + 2, v.planes[2][o]);
      put(first + 4 * b + 3, v.planes[3][o]);
    }
  }
  return true;
}

}  // namespace

bool VgaModel::scan_out_indexes(uint8_t* out) const {
  return scan_out(*this, [out](int i, uint8_t index) { out[i] = index; });
}

bool VgaModel::scan_out_rgb(uint8_t* out) const {
  return scan_out(*this, [this, out](int i, uint8_t index) {
    const uint8_t* c = &dac[index * 3];
    out[3 * i + 0] = dac_to_8bit(c[0]);
    out[3 * i + 1] = dac_to_8bit(c[1]);
    out[3 * i + 2] = dac_to_8bit(c[2]);
  });
}

bool VgaModel::scan_out_argb(uint32_t* out) const {
  uint32_t lut[256];
  for (size_t e = 0; e < 256; ++e)
    lut[e] = 0xFF000000u | uint32_t(dac_to_8bit(dac[3 * e])) << 16 |
             uint32_t(dac_to_8bit(dac[3 * e + 1])) << 8 | dac_to_8bit(dac[3 * e + 2]);
  return scan_out(*this, [&lut, out](int i, uint8_t index) { out[i] = lut[index]; });
}

}  // namespace pc
