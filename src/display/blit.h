#pragma once
// Linear 8-bit pictures into the planar memory of the unchained mode. They read only their source
// and write only video memory and the sequencer's Map Mask; what lies outside the page is clipped.
#include <cstdint>

namespace display {

// Two words: (x << 16) | width and (y << 16) | height; x, y signed 16-bit, width, height
// unsigned 16-bit.
struct SpriteRect {
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const SpriteRect&) const = default;
};

constexpr SpriteRect make_sprite_rect(int x, int y, int width, int height) {
  return {uint32_t(uint16_t(int16_t(x))) << 16 | uint16_t(width),
          uint32_t(uint16_t(int16_t(y))) << 16 | uint16_t(height)};
}
constexpr int rect_x(SpriteRect r) { return int16_t(uint16_t(r.first >> 16)); }
constexpr int rect_width(SpriteRect r) { return uint16_t(r.first); }
constexpr int rect_y(SpriteRect r) { return int16_t(uint16_t(r.second >> 16)); }
constexpr int rect_height(SpriteRect r) { return uint16_t(r.second); }

// Colour 0 transparent; clipped to 320 x 400; drawn column by column.
void blit_sprite(const uint8_t* pixels, uint32_t page, uint32_t first, uint32_t second);
// Opaque, from a 320-wide background at the page's own coordinates, widened to 16-pixel groups.
void blit_block(const uint8_t* background, uint32_t page, uint32_t first, uint32_t second);
// `count` linear pixels (0 or a multiple of 16) to a CPU address in the window.
void copy_to_planar(const uint8_t* pixels, uint32_t destination, uint32_t count);

inline void blit_sprite(const uint8_t* pixels, uint32_t page, SpriteRect r) {
  blit_sprite(pixels, page, r.first, r.second);
}
inline void blit_block(const uint8_t* background, uint32_t page, SpriteRect r) {
  blit_block(background, page, r.first, r.second);
}

}  // namespace display
