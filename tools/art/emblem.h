#pragma once
// The disk's emblem: a quill and a drop of ink. Shapes are tested point by point, in pixel
// coordinates, with `aspect` = how many pixels of height make one pixel of width on screen.
#include <cmath>

#include "draw.h"

namespace art {

enum class QuillPart { none, vane, vane_shade, barb, spine, shaft, nib, nib_slit };

struct Quill {
  float tip_x, tip_y;   // the nib's point
  float top_x, top_y;   // the feather's end
  float bend = 0.06f;   // the curve of the spine, as a part of its length
  float width = 0.13f;  // the widest vane, as a part of its length
  float aspect = 1;
  bool barbs = true;  // hatch the vane with barbs

  QuillPart part(float x, float y) const {
    // work in screen-square units along the feather: u from the tip (0) to the top (1)
    const float ax = top_x - tip_x, ay = (top_y - tip_y) / aspect;
    const float len = std::hypot(ax, ay);
    const float px = x - tip_x, py = (y - tip_y) / aspect;
    const float u = (px * ax + py * ay) / (len * len);
    float v = (px * -ay + py * ax) / (len * len);  // across, in lengths; > 0 on the left
    if (u < -0.01f || u > 1.01f) return QuillPart::none;
    v -= bend * std::sin(3.14159f * u);  // the spine bows
    const float av = std::fabs(v);
    const float spine_w = 0.006f + 0.004f * (1 - u);
    // the nib: a pointed, split tip
    if (u < 0.1f) {
      const float w = 0.022f * (u / 0.1f);
      if (av <= w) return (av < 0.0035f && u > 0.025f && u < 0.08f) ? QuillPart::nib_slit : QuillPart::nib;
      return QuillPart::none;
    }
    if (u < 0.24f) return av <= 0.018f - 0.008f * (u - 0.1f) / 0.14f ? QuillPart::shaft : QuillPart::none;
    if (av <= spine_w) return QuillPart::spine;
    // the vane: widest at 0.6, rounded at the top; the left side broader than the right
    const float s = (u - 0.24f) / 0.76f;
    float half = width * smoothstep(0.0f, 0.22f, s) * std::sqrt(std::max(0.0f, 1 - s * s * s));
    if (v < 0) half *= 0.62f;
    // barbs sweep out from the spine towards the top; two splits break the vane as on a
    // well-used quill
    const float barb = u - av * 1.3f;
    const float split1 = std::fabs(barb - 0.58f), split2 = std::fabs(barb - 0.78f);
    if (v > 0 && split1 < 0.006f && av > half * 0.35f) return QuillPart::none;
    if (v < 0 && split2 < 0.006f && av > half * 0.3f) return QuillPart::none;
    // the outer edge of the vane is ragged along the barbs
    const float rag = 0.012f * std::fabs(std::sin(barb * 90.0f));
    if (av > half - rag) return QuillPart::none;
    if (barbs && std::fmod(barb * 40.0f + 8.0f, 1.0f) < 0.2f && av > spine_w * 2.5f) return QuillPart::barb;
    return v < 0 ? QuillPart::vane_shade : QuillPart::vane;
  }
};

// A drop of ink: round below, drawn to a point above. Radius in pixels across.
struct Drop {
  float cx, cy, r;
  float aspect = 1;
  float stretch = 2.3f;  // the point's height over the radius

  // >= 0 inside: how far in, as a part of the radius
  float inside(float x, float y) const {
    const float dx = x - cx, dy = (y - cy) / aspect;
    if (dy >= 0) return 1 - std::hypot(dx, dy) / r;
    const float t = -dy / (stretch * r);
    if (t > 1) return -1;
    const float half = r * std::pow(1 - t, 1.5f) * (1 + 1.5f * t);
    return (half - std::fabs(dx)) / r;
  }
};

}  // namespace art
