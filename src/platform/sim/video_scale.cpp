// The 320 x 400 picture (or text mode's 640 x 400) scaled into the frame: sharp by a whole
// multiple, then smoothed to the area.
#include "platform/sim/video_writer_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

// --- scaling ----------------------------------------------------------------------------------------

AxisMap axis_map(int source, int upscaled, int area) {
  AxisMap m;
  m.a.resize(size_t(area));
  m.b.resize(size_t(area));
  m.w.resize(size_t(area));
  // Each source pixel covers k neighbouring upscaled pixels, so dividing an upscaled index by k
  // gives the source index.
  const int k = upscaled / source;
  for (int i = 0; i < area; ++i) {
    // the centre of destination pixel i in the upscaled picture, as linear filtering samples it
    const double pos = (i + 0.5) * upscaled / area - 0.5;
    const double lo = std::floor(pos);
    const int u0 = std::clamp(int(lo), 0, upscaled - 1), u1 = std::clamp(int(lo) + 1, 0, upscaled - 1);
    const int s0 = u0 / k, s1 = u1 / k;
    // With source 400, upscaled 1600 and area 960, i = 2 samples position 3.667, between upscaled
    // pixels 3 and 4. Those fall in source pixels 0 and 1, and b's weight is 171. At i = 0 both
    // neighbours lie in source pixel 0, so the weight is 0 and the pixel stays sharp.
    int w = int(std::lround((pos - lo) * 256));
    if (s0 == s1 || pos < 0) w = 0;
    if (w == 256) w = 255;
    m.a[size_t(i)] = uint16_t(s0);
    m.b[size_t(i)] = uint16_t(s1);
    m.w[size_t(i)] = uint16_t(w);
  }
  return m;
}

Placement place_picture(int frame_width, int frame_height) {
  Placement p;
  p.width = frame_width;
  p.height = frame_height;
  // Cross-multiplying avoids a rounded ratio. A 1920 x 1080 frame gives 5760 > 4320, so the width
  // becomes 1440, x is 240 and the multiple is 5.
  if (int64_t(frame_width) * 3 > int64_t(frame_height) * 4) {
    p.width = (frame_height * 4 / 3) & ~1;
  } else {
    p.height = (frame_width * 3 / 4) & ~1;
  }
  // Even offsets let the same area be halved exactly for colour planes of half size.
  p.x = ((frame_width - p.width) / 2) & ~1;
  p.y = ((frame_height - p.height) / 2) & ~1;
  const int k =
      std::max((p.width + kSourceWidth - 1) / kSourceWidth, (p.height + kSourceHeight - 1) / kSourceHeight);
  p.upscale = std::clamp(k, 1, kMaxUpscale);
  return p;
}

void scale_plane(const uint8_t* src, int src_stride, const AxisMap& across, const AxisMap& down, uint8_t* dst,
                 int dst_stride) {
  const size_t w = across.a.size();
  // Each source row once across, then the rows blended down.
  thread_local std::vector<uint8_t> rows;
  rows.resize(size_t(kSourceHeight) * w);
  thread_local std::vector<uint8_t> row_done;
  // The row buffer keeps its old contents between calls on a thread, so the marks must be cleared
  // each time.
  row_done.assign(size_t(kSourceHeight), 0);
  // Scales a source row across on its first use and returns the stored copy afterwards, since
  // neighbouring output rows share source rows.
  auto row = [&](int r) -> const uint8_t* {
    uint8_t* out = &rows[size_t(r) * w];
    if (!row_done[size_t(r)]) {
      row_done[size_t(r)] = 1;
      const uint8_t* s = src + ptrdiff_t(r) * src_stride;
      for (size_t x = 0; x < w; ++x) {
        const int a = s[across.a[x]], b = s[across.b[x]], t = across.w[x];
        // Adding 128 rounds to nearest: a = 100, b = 200 and t = 171 give 167.
        out[x] = uint8_t((a * (256 - t) + b * t + 128) >> 8);
      }
    }
    return out;
  };
  for (size_t y = 0; y < down.a.size(); ++y) {
    uint8_t* d = dst + ptrdiff_t(y) * dst_stride;
    const uint8_t* a = row(down.a[y]);
    const int t = down.w[y];
    // An unblended row is copied without asking for its second source row.
    if (t == 0) {
      std::memcpy(d, a, w);
      continue;
    }
    const uint8_t* b = row(down.b[y]);
    for (size_t x = 0; x < w; ++x) d[x] = uint8_t((a[x] * (256 - t) + b[x] * t + 128) >> 8);
  }
}

}  // namespace sim
