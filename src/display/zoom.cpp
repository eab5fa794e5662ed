#include "display/zoom.h"

#include "platform/pc.h"

namespace display {

namespace {
constexpr uint32_t kWidth = 320, kHeight = 200;
}

void zoom_grid(uint32_t scale, ZoomGrid& grid) {
  // 1:1 and smaller, or no step at all, would leave the picture: hold the nearest valid scale.
  if (scale == 0) scale = 1;
  if (scale > 65535) scale = 65535;
  // Half of what does not fit on the screen, taken back into picture units, is the edge of
  // the visible part.
  grid.ox = ((kWidth * 65536u / scale - kWidth) >> 1) * scale;
  grid.oy = ((kHeight * 65536u / scale - kHeight) >> 1) * scale;

  // Below 1:1 a step carries at most one pixel out of the 16-bit fraction.
  uint32_t column = grid.ox >> 16;
  uint32_t fraction = grid.ox & 0xFFFF;
  for (uint32_t j = 0; j < kWidth; ++j) {
    grid.column[j] = uint16_t(column);
    fraction += scale;
    column += fraction >> 16;
    fraction &= 0xFFFF;
  }
  uint32_t offset = (grid.oy >> 16) * kWidth;
  fraction = grid.oy & 0xFFFF;
  for (uint32_t i = 0; i < kHeight; ++i) {
    grid.row_offset[i] = offset;
    fraction += scale;
    if (fraction >> 16) offset += kWidth;
    fraction &= 0xFFFF;
  }
}

void zoom_blit(const uint8_t* picture, uint32_t scale) {
  ZoomGrid grid;
  zoom_grid(scale, grid);
  // Screen rows that sample the same picture row are the same 80 words: each picture row is
  // sampled once and stored as often as it shows.
  uint32_t words[kWidth / 4];
  uint32_t sampled = ~0u;
  uint32_t address = pc::kVideoWindow;
  for (uint32_t i = 0; i < kHeight; ++i) {
    if (grid.row_offset[i] != sampled) {
      sampled = grid.row_offset[i];
      const uint8_t* row = picture + sampled;
      const uint16_t* c = grid.column;
      for (uint32_t k = 0; k < kWidth / 4; ++k, c += 4)
        words[k] = uint32_t(row[c[0]]) | uint32_t(row[c[1]]) << 8 | uint32_t(row[c[2]]) << 16 |
                   uint32_t(row[c[3]]) << 24;
    }
    for (uint32_t k = 0; k < kWidth / 4; ++k, address += 4) pc::write32(address, words[k]);
  }
}

}  // namespace display
