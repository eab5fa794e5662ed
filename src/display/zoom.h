#pragma once
// A 320 x 200 picture over the whole mode 13h screen, magnified about its centre. It reads the
// picture and writes the 64,000 bytes of the mode 13h screen, nothing else.
#include <cstdint>

namespace display {

// `scale`: 16.16 distance in picture pixels between neighbouring screen pixels, 1..65,535.
void zoom_blit(const uint8_t* picture, uint32_t scale);

// Where the sampling grid of `scale` falls: the picture column under each screen column and the
// byte offset of the picture row under each screen row. zoom_blit draws from exactly this.
struct ZoomGrid {
  uint32_t ox = 0;  // 16.16 picture coordinates of screen pixel (0, 0)
  uint32_t oy = 0;
  uint16_t column[320] = {};
  uint32_t row_offset[200] = {};  // 320 * picture row
};
void zoom_grid(uint32_t scale, ZoomGrid& grid);

}  // namespace display
