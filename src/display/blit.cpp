#include "display/blit.h"

#include "platform/pc.h"

namespace display {

namespace {

constexpr int32_t kPageWidth = 320;
constexpr int32_t kPageHeight = 400;
constexpr uint32_t kRowBytes = 80;

// A rectangle cut to the page; skipped_* say how much of the source lies above and left of it.
struct Clipped {
  int32_t x = 0, y = 0, w = 0, h = 0;
  int32_t skipped_rows = 0, skipped_columns = 0;
};

// False when nothing of the rectangle is left on the page.
bool clip(uint32_t first, uint32_t second, Clipped& c) {
  int32_t x = int16_t(uint16_t(first >> 16));
  int32_t w = int32_t(uint16_t(first));
  int32_t y = int16_t(uint16_t(second >> 16));
  int32_t h = int32_t(uint16_t(second));
  if (y >= kPageHeight) return false;
  if (y + h <= 0) return false;
  if (y + h >= kPageHeight) h = kPageHeight - y;
  if (y < 0) {
    c.skipped_rows = -y;
    h = y + h;
    y = 0;
  }
  if (x >= kPageWidth) return false;
  if (x + w <= 0) return false;
  if (x + w >= kPageWidth) w = kPageWidth - x;
  if (x < 0) {
    c.skipped_columns = -x;
    w = x + w;
    x = 0;
  }
  // A zero width or height that gets this far draws nothing as well.
  if (w <= 0 || h <= 0) return false;
  c.x = x;
  c.y = y;
  c.w = w;
  c.h = h;
  return true;
}

// The bytes of plane p of a group of 16 linear pixels, in address order, as one store.
inline uint32_t plane_word(const uint8_t* group) {
  return uint32_t(group[0]) | uint32_t(group[4]) << 8 | uint32_t(group[8]) << 16 | uint32_t(group[12]) << 24;
}

}  // namespace

void blit_sprite(const uint8_t* pixels, uint32_t page, uint32_t first, uint32_t second) {
  Clipped c;
  if (!clip(first, second, c)) return;
  const uint32_t stride = uint16_t(first);
  const uint8_t* source = pixels + uint32_t(c.skipped_rows) * stride + uint32_t(c.skipped_columns);
  uint32_t destination = page + kRowBytes * uint32_t(c.y) + uint32_t(c.x) / 4;
  uint32_t plane = uint32_t(c.x) & 3;
  pc::outb(pc::kSeqIndex, 0x02);
  for (int32_t column = 0; column < c.w; ++column) {
    pc::outb(pc::kSeqData, uint8_t(1u << plane));
    const uint8_t* s = source;
    uint32_t d = destination;
    for (int32_t row = 0; row < c.h; ++row) {
      if (*s != 0) pc::write8(d, *s);  // colour 0 lets the page show through
      d += kRowBytes;
      s += stride;
    }
    ++source;  // the top of the next column
    if (++plane == 4) {
      plane = 0;
      ++destination;
    }
  }
}

void blit_block(const uint8_t* background, uint32_t page, uint32_t first, uint32_t second) {
  Clipped c;
  if (!clip(first, second, c)) return;
  const uint32_t xs = uint32_t(c.x) & ~15u;
  const uint32_t groups = (uint32_t(c.w) + 30) / 16;  // ceil((w + 15) / 16)
  // The span runs on linearly past column 319 into the start of the next row, in the
  // background and in the page alike.
  const uint8_t* source = background + uint32_t(kPageWidth) * uint32_t(c.y) + xs;
  const uint32_t destination = page + kRowBytes * uint32_t(c.y) + xs / 4;
  // A span of the whole width overshoots the row by 16 pixels: the skips may be negative.
  const int32_t source_skip = kPageWidth - int32_t(16 * groups);
  const int32_t destination_skip = int32_t(kRowBytes) - int32_t(4 * groups);
  pc::outb(pc::kSeqIndex, 0x02);
  for (uint32_t p = 0; p < 4; ++p) {
    pc::outb(pc::kSeqData, uint8_t(1u << p));
    const uint8_t* s = source + p;
    uint32_t d = destination;
    for (int32_t row = 0; row < c.h; ++row) {
      for (uint32_t g = 0; g < groups; ++g) {
        pc::write32(d, plane_word(s));
        d += 4;
        s += 16;
      }
      s += source_skip;
      d = uint32_t(int32_t(d) + destination_skip);
    }
  }
}

void copy_to_planar(const uint8_t* pixels, uint32_t destination, uint32_t count) {
  if (count == 0) return;
  const uint32_t groups = count / 16;
  pc::outb(pc::kSeqIndex, 0x02);
  for (uint32_t p = 0; p < 4; ++p) {
    pc::outb(pc::kSeqData, uint8_t(1u << p));
    const uint8_t* s = pixels + p;
    uint32_t d = destination;
    for (uint32_t g = 0; g < groups; ++g) {
      pc::write32(d, plane_word(s));
      d += 4;
      s += 16;
    }
  }
}

}  // namespace display
