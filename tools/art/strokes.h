#pragma once
// The disk's letterforms as centre lines: bold, slightly rounded capitals drawn with a round pen.
// The zoom pictures, the buttons and the drafts of the bitmap fonts all come from these shapes,
// so every word on the disk shares one hand.
#include <string>
#include <vector>

namespace art {

struct Segment {
  float x0, y0, x1, y1;
};

// One letter in its own units: cap height 14 (y 0 at the top), width `width`.
struct StrokeGlyph {
  float width = 10;
  std::vector<Segment> segments;
};

// 'A'..'Z' and ' '; any other character is an empty glyph of width 10.
const StrokeGlyph& stroke_glyph(char c);

// Distance from (x, y) to the nearest centre line of the glyph, in glyph units.
float glyph_distance(const StrokeGlyph& glyph, float x, float y);

// A line of text placed in picture space: each letter scaled by (sx, sy) from its units, its
// left edge at pen x, the cap line at y; letters `gap` units apart. The distance field of the
// whole line is measured in picture pixels after an optional vertical squash `aspect`
// (distance = sqrt(dx^2 + (dy * aspect)^2)), so a pen can be round on a screen whose pixels are
// not square.
struct PlacedText {
  struct Placed {
    float x, y;  // top-left of the glyph's unit box in pixels
    const StrokeGlyph* glyph;
  };
  std::vector<Placed> letters;
  float sx = 1, sy = 1;
  float aspect = 1;
  std::vector<Segment> pixel_segments;  // every centre line in pixel space

  float width_px() const;
  float distance(float x, float y) const;  // to the nearest centre line, in pixels
  void bounds(float* x0, float* y0, float* x1, float* y1) const;
};

PlacedText place_text(const std::string& text, float x, float y, float sx, float sy, float gap,
                      float aspect = 1);
// Text centred on cx, cap line at y.
PlacedText place_text_centred(const std::string& text, float cx, float y, float sx, float sy, float gap,
                              float aspect = 1);

}  // namespace art
