// The program's icon for desktop menus: the disk's emblem, the quill and its drop of ink on a
// gold-rimmed medallion of violet night, drawn at 4 x 4 samples a pixel so its edges are smooth.
//
//   quillmar-icon SIZE OUT.png
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "draw.h"
#include "emblem.h"
#include "image.h"

namespace {

using namespace art;

struct Colour {
  float r, g, b;
};

Colour lerp(Colour a, Colour b, float t) { return {mix(a.r, b.r, t), mix(a.g, b.g, t), mix(a.b, b.b, t)}; }

// The colour at a point of the unit square (0..1 both ways).
Colour sample(float x, float y) {
  const Colour night{18, 10, 46}, glow{86, 44, 140}, gold{236, 178, 64}, gold_dark{170, 100, 30},
      vane{248, 240, 224}, vane_shade{184, 170, 214}, spine{255, 222, 130}, ink{24, 36, 140},
      ink_light{120, 156, 255}, outside{0, 0, 0};
  const float cx = 0.5f, cy = 0.5f, r = 0.47f;
  const float d = std::hypot(x - cx, y - cy);
  if (d > r) return outside;
  Colour c = gold;
  if (y - cy > (x - cx) * 0.2f + 0.02f) c = gold_dark;  // the rim's shaded half
  if (d < r - 0.035f) c = lerp(glow, night, smoothstep(0.0f, r, d));
  const Quill quill{0.36f, 0.76f, 0.80f, 0.16f, 0.07f, 0.16f, 1.0f, true};
  switch (quill.part(x, y)) {
    case QuillPart::vane:
    case QuillPart::barb: c = vane; break;
    case QuillPart::vane_shade: c = vane_shade; break;
    case QuillPart::spine:
    case QuillPart::shaft: c = spine; break;
    case QuillPart::nib: c = gold; break;
    case QuillPart::nib_slit: c = gold_dark; break;
    default: break;
  }
  const Drop drop{0.355f, 0.86f, 0.03f, 1.0f, 2.2f};
  if (drop.inside(x, y) >= 0) c = std::hypot(x - 0.345f, y - 0.85f) < 0.009f ? ink_light : ink;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[1]) < 16 || std::atoi(argv[1]) > 1024) {
    std::fprintf(stderr, "usage: quillmar-icon SIZE OUT.png  (SIZE 16..1024)\n");
    return 2;
  }
  const int size = std::atoi(argv[1]);
  constexpr int kSamples = 4;
  std::vector<uint8_t> rgb(size_t(size) * size_t(size) * 3);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      float r = 0, g = 0, b = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          const Colour c = sample((float(x) + (float(sx) + 0.5f) / kSamples) / float(size),
                                  (float(y) + (float(sy) + 0.5f) / kSamples) / float(size));
          r += c.r, g += c.g, b += c.b;
        }
      constexpr float n = kSamples * kSamples;
      uint8_t* p = &rgb[(size_t(y) * size_t(size) + size_t(x)) * 3];
      p[0] = uint8_t(std::lround(r / n)), p[1] = uint8_t(std::lround(g / n)),
      p[2] = uint8_t(std::lround(b / n));
    }
  try {
    write_rgb_png(argv[2], size, size, rgb);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmar-icon: %s\n", e.what());
    return 1;
  }
  return 0;
}
