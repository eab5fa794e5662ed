/*
 * Turns the letter table into straight segments and measures distances to them. On first use each
 * definition is parsed into paths, its corners are rounded into short pieces, and the glyph is
 * cached for the rest of the run. place_text then scales and shifts those segments into picture
 * pixels, and the distance queries scan them all for the nearest. Distances are to the centre
 * line, so the caller chooses the pen by comparing them with a radius.
 */
#include "strokes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace art {
namespace {

// A path is a list of points "x,y" separated by spaces, "|" starts a new path. A point may end
// in "s" (a sharp corner) or "rN" (a corner rounded with radius N); other corners are rounded
// with radius 2.5. A path whose last point equals its first is closed.
struct Point {
  float x, y, radius;
};

// Each strtof stops at the first character it can't use, which finds the comma and then the
// suffix: "5,14r1.5" gives x 5, y 14, then stops at 'r' and reads radius 1.5.
std::vector<std::vector<Point>> parse_paths(const char* text) {
  std::vector<std::vector<Point>> paths(1);
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "|") {
      paths.emplace_back();
      continue;
    }
    Point p{0, 0, 2.5f};
    char* end = nullptr;
    p.x = std::strtof(word.c_str(), &end);
    p.y = std::strtof(end + 1, &end);
    if (*end == 's') p.radius = 0;
    if (*end == 'r') p.radius = std::strtof(end + 1, nullptr);
    paths.back().push_back(p);
  }
  return paths;
}

// Takes the points by value because a closed path drops its repeated last point. Left in, that
// point would make an edge of length zero, and the corner code divides by edge lengths.
void add_path(std::vector<Segment>* out, std::vector<Point> pts) {
  const bool closed = pts.size() > 2 && pts.front().x == pts.back().x && pts.front().y == pts.back().y;
  if (closed) pts.pop_back();
  const size_t n = pts.size();
  if (n == 1) {
    // A lone point becomes a segment of zero length, which a round pen draws as a dot.
    out->push_back({pts[0].x, pts[0].y, pts[0].x, pts[0].y});
    return;
  }
  // each corner becomes a quadratic curve from a point before it to a point after it
  struct Corner {
    float ax, ay, bx, by;  // where the curve leaves the incoming edge and joins the outgoing one
  };
  std::vector<Corner> corners(n);
  for (size_t i = 0; i < n; ++i) {
    const Point& p = pts[i];
    // Both ends start on the point itself; sharp corners and the ends of an open path stay so and
    // get no curve.
    corners[i] = {p.x, p.y, p.x, p.y};
    const bool interior = closed || (i > 0 && i + 1 < n);
    if (!interior || p.radius <= 0) continue;
    const Point& a = pts[(i + n - 1) % n];
    const Point& b = pts[(i + 1) % n];
    const float la = std::hypot(a.x - p.x, a.y - p.y), lb = std::hypot(b.x - p.x, b.y - p.y);
    const float cosang = ((a.x - p.x) * (b.x - p.x) + (a.y - p.y) * (b.y - p.y)) / (la * lb);
    // Rounding can push the cosine just past 1, where acos gives NaN, hence the clamp.
    const float half = std::acos(std::clamp(cosang, -1.0f, 1.0f)) / 2;
    float t = p.radius / std::tan(half);
    // A corner may use at most half of each edge, so neighbouring curves meet but never overlap.
    // In 'A', 0,0r4 is a right angle, so t = 4, within the limits 7 and 5, and the curve runs from
    // (0,4) to (4,0). In 'O', t = 5 is exactly half the top edge and the two curves touch.
    t = std::min({t, la / 2, lb / 2});
    corners[i] = {p.x + (a.x - p.x) * t / la, p.y + (a.y - p.y) * t / la, p.x + (b.x - p.x) * t / lb,
                  p.y + (b.y - p.y) * t / lb};
  }
  const size_t edges = closed ? n : n - 1;
  for (size_t i = 0; i < n; ++i) {
    const Corner& c = corners[i];
    if (c.ax != c.bx || c.ay != c.by) {  // the rounded corner, in eight straight pieces
      float px = c.ax, py = c.ay;
      for (int k = 1; k <= 8; ++k) {
        // The corner point is the control point of the curve; k = 8 lands on the outgoing edge,
        // where the straight piece below begins.
        const float t = float(k) / 8.0f, u = 1 - t;
        const float qx = u * u * c.ax + 2 * u * t * pts[i].x + t * t * c.bx;
        const float qy = u * u * c.ay + 2 * u * t * pts[i].y + t * t * c.by;
        out->push_back({px, py, qx, qy});
        px = qx;
        py = qy;
      }
    }
    if (i < edges) {
      const Corner& d = corners[(i + 1) % n];
      out->push_back({c.bx, c.by, d.ax, d.ay});
    }
  }
}

// Each width in the table equals the letter's rightmost centre line, so the pen's radius spills
// over both sides and the gap between letters must leave room for it.
struct Definition {
  char c;
  float width;
  const char* paths;
};

// Centre lines; the pen adds its radius around them.
const Definition kDefinitions[] = {
    {'A', 10, "0,14 0,0r4 10,0r4 10,14 | 0,8 10,8"},
    {'B', 10, "0,7s 9,7 9,0r3 0,0s 0,14s 10,14r3.5 10,7r3.5 0,7s"},
    {'C', 10, "10,0s 0,0r4 0,14r4 10,14s"},
    {'D', 10, "0,0s 10,0r5 10,14r5 0,14s 0,0s"},
    {'E', 10, "10,0 0,0s 0,14s 10,14 | 0,7s 8,7"},
    {'F', 10, "10,0 0,0s 0,14 | 0,7s 8,7"},
    {'G', 10, "10,0s 0,0r4 0,14r4 10,14r2 10,7s 5,7"},
    {'H', 10, "0,0 0,14 | 10,0 10,14 | 0,7s 10,7"},
    {'I', 6, "0,0 6,0 | 3,0 3,14 | 0,14 6,14"},
    {'J', 10, "10,0 10,14r4 0,14r4 0,9"},
    {'K', 10, "0,0 0,14 | 10,0 1,8s | 4,5.5s 10,14"},
    {'L', 9, "0,0 0,14s 9,14"},
    {'M', 12, "0,14 0,0r4 12,0r4 12,14 | 6,0 6,11"},
    {'N', 10, "0,14 0,0r1.5 10,14r1.5 10,0"},
    {'O', 10, "0,0r5 10,0r5 10,14r5 0,14r5 0,0r5"},
    {'P', 10, "0,14 0,0s 10,0r3.5 10,8r3.5 0,8s"},
    {'Q', 10, "0,0r5 10,0r5 10,14r5 0,14r5 0,0r5 | 6,10 10,14.5"},
    {'R', 10, "0,14 0,0s 10,0r3.5 10,7r3 0,7s | 5,7s 10,14"},
    {'S', 10, "10,0s 0,0r3.5 0,7r3.5 10,7r3.5 10,14r3.5 0,14s"},
    {'T', 10, "0,0 10,0 | 5,0 5,14"},
    {'U', 10, "0,0 0,14r5 10,14r5 10,0"},
    {'V', 10, "0,0 0,5s 5,14r1.5 10,5s 10,0"},
    {'W', 12, "0,0 0,14r2 6,6s 12,14r2 12,0"},
    {'X', 10, "0,0 10,14 | 10,0 0,14"},
    {'Y', 10, "0,0 5,7s 10,0 | 5,7 5,14"},
    {'Z', 10, "0,0 10,0s 0,14s 10,14"},
};

std::map<char, StrokeGlyph> build() {
  std::map<char, StrokeGlyph> m;
  for (const Definition& d : kDefinitions) {
    StrokeGlyph g;
    g.width = d.width;
    for (auto& path : parse_paths(d.paths)) add_path(&g.segments, path);
    m[d.c] = g;
  }
  // No segments, but the default width of 10, so a space still moves the pen.
  m[' '] = StrokeGlyph{};
  return m;
}

// Both the segment and the point are stretched by aspect before projecting; scaling only the
// result would pick the wrong nearest point.
float segment_distance(const Segment& s, float x, float y, float aspect) {
  const float dx = s.x1 - s.x0, dy = (s.y1 - s.y0) * aspect;
  const float px = x - s.x0, py = (y - s.y0) * aspect;
  const float len2 = dx * dx + dy * dy;
  // A dot has no direction, so t stays 0 and the distance is to the point itself.
  float t = len2 > 0 ? (px * dx + py * dy) / len2 : 0;
  // Keeps the nearest point on the segment, which gives strokes their round ends.
  t = std::clamp(t, 0.0f, 1.0f);
  return std::hypot(px - t * dx, py - t * dy);
}

}  // namespace

// The map is built once and never changed, so the glyph pointers kept in PlacedText stay valid.
const StrokeGlyph& stroke_glyph(char c) {
  static const std::map<char, StrokeGlyph> glyphs = build();
  static const StrokeGlyph empty{};
  auto it = glyphs.find(c);
  return it == glyphs.end() ? empty : it->second;
}

float glyph_distance(const StrokeGlyph& glyph, float x, float y) {
  // An empty glyph returns this large value, so no pen reaches it.
  float best = 1e9f;
  for (const Segment& s : glyph.segments) best = std::min(best, segment_distance(s, x, y, 1));
  return best;
}

PlacedText place_text(const std::string& text, float x, float y, float sx, float sy, float gap,
                      float aspect) {
  PlacedText t;
  t.sx = sx;
  t.sy = sy;
  t.aspect = aspect;
  float pen = x;
  for (char c : text) {
    const StrokeGlyph& g = stroke_glyph(c);
    t.letters.push_back({pen, y, &g});
    for (const Segment& s : g.segments)
      t.pixel_segments.push_back({pen + s.x0 * sx, y + s.y0 * sy, pen + s.x1 * sx, y + s.y1 * sy});
    // The gap is in glyph units and scales with the letter: width 10, gap 4.6 and sx 2 move the
    // pen 29.2 pixels.
    pen += (g.width + gap) * sx;
  }
  return t;
}

PlacedText place_text_centred(const std::string& text, float cx, float y, float sx, float sy, float gap,
                              float aspect) {
  // Laid out once at 0 only to be measured, then again in place. ZELKHAMORA at sx 2 and gap 4.6
  // has widths summing to 101 and nine gaps, so 284.8 pixels, and starts at 160 - 142.4 = 17.6.
  const PlacedText probe = place_text(text, 0, 0, sx, sy, gap, aspect);
  return place_text(text, cx - probe.width_px() / 2, y, sx, sy, gap, aspect);
}

float PlacedText::width_px() const {
  if (letters.empty()) return 0;
  const Placed& last = letters.back();
  // Ends at the last letter's right edge without the gap after it, which would pull centred text
  // to the left.
  return last.x + last.glyph->width * sx - letters.front().x;
}

float PlacedText::distance(float x, float y) const {
  float best = 1e9f;
  for (const Segment& s : pixel_segments) best = std::min(best, segment_distance(s, x, y, aspect));
  return best;
}

// Covers centre lines only; a caller that wants the inked area adds the pen radius. Text without
// strokes leaves the box inverted, with x0 above x1.
void PlacedText::bounds(float* x0, float* y0, float* x1, float* y1) const {
  *x0 = *y0 = 1e9f;
  *x1 = *y1 = -1e9f;
  for (const Segment& s : pixel_segments) {
    *x0 = std::min({*x0, s.x0, s.x1});
    *x1 = std::max({*x1, s.x0, s.x1});
    *y0 = std::min({*y0, s.y0, s.y1});
    *y1 = std::max({*y1, s.y0, s.y1});
  }
}

}  // namespace art
