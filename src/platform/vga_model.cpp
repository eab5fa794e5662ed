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
  seq[2] = 0x0F;  // Map Mask: all four planes
  if (m == VideoMode::mode13h) {
    seq[4] = 0x0E;    // chain-4 on, odd/even off, extended memory
    crtc[0x09] = 0x41; // each memory row scanned twice: 200 rows shown as 400 lines
    crtc[0x13] = 0x28; // 80 bytes a row
    crtc[0x14] = 0x40; // doubleword addressing
    crtc[0x17] = 0xA3; // word mode
  } else {
    seq[4] = 0x02;
    crtc[0x09] = 0x4F;
    crtc[0x13] = 0x28;
    crtc[0x14] = 0x1F;
    crtc[0x17] = 0xA3;
  }
  latched_start = 0;
}

void VgaModel::port_write(uint16_t port, uint8_t value) {
  if (recording) port_log.push_back({port, value, true});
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
      ++dac_data_writes;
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

bool VgaModel::scan_out_indexes(uint8_t* out) const {
  if (mode == VideoMode::text) return false;
  const int repeat = (crtc[0x09] & 0x1F) + 1;
  if (crtc[0x14] & 0x40) {
    // doubleword (chain-4) scan-out: the linear 320-pixel rows of mode 13h
    const uint32_t base = uint32_t(latched_start) * 4;
    for (int line = 0; line < kScreenHeight; ++line) {
      const uint32_t row = uint32_t(line / repeat);
      for (int x = 0; x < kScreenWidth; ++x) {
        const uint32_t o = (base + row * 320 + uint32_t(x)) & 0xFFFF;
        out[line * kScreenWidth + x] = planes[o & 3][o & 0xFFFC];
      }
    }
    return true;
  }
  // byte-mode planar scan-out: 80 bytes a row in each plane, four pixels a byte offset
  for (int line = 0; line < kScreenHeight; ++line) {
    const uint32_t row_start = uint32_t(latched_start) + uint32_t(line / repeat) * 80;
    uint8_t* dst = out + line * kScreenWidth;
    for (int b = 0; b < 80; ++b) {
      const uint32_t o = (row_start + uint32_t(b)) & 0xFFFF;
      dst[4 * b + 0] = planes[0][o];
      dst[4 * b + 1] = planes[1][o];
      dst[4 * b + 2] = planes[2][o];
      dst[4 * b + 3] = planes[3][o];
    }
  }
  return true;
}

bool VgaModel::scan_out_rgb(uint8_t* out) const {
  static thread_local std::vector<uint8_t> idx(kScreenWidth * kScreenHeight);
  if (!scan_out_indexes(idx.data())) return false;
  for (int i = 0; i < kScreenWidth * kScreenHeight; ++i) {
    const uint8_t* c = &dac[idx[i] * 3];
    out[3 * i + 0] = dac_to_8bit(c[0]);
    out[3 * i + 1] = dac_to_8bit(c[1]);
    out[3 * i + 2] = dac_to_8bit(c[2]);
  }
  return true;
}

bool VgaModel::scan_out_argb(uint32_t* out) const {
  static thread_local std::vector<uint8_t> idx(kScreenWidth * kScreenHeight);
  if (!scan_out_indexes(idx.data())) return false;
  uint32_t lut[256];
  for (int e = 0; e < 256; ++e)
    lut[e] = 0xFF000000u | uint32_t(dac_to_8bit(dac[3 * e])) << 16 |
             uint32_t(dac_to_8bit(dac[3 * e + 1])) << 8 | dac_to_8bit(dac[3 * e + 2]);
  for (int i = 0; i < kScreenWidth * kScreenHeight; ++i) out[i] = lut[idx[i]];
  return true;
}

}  // namespace pc
