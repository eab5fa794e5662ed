/*
 * Fills one palette from the index layout in menu_palette.h: fill_ramp takes a base, a count and
 * colour stops from position 0 to 1, and the letter, edge and ink colours are written singly.
 * Entry 0 and entries 181 to 189 get no colour here and keep what the empty braces give them.
 */
#include "menu_palette.h"

namespace art::menu {

Palette make_palette() {
  Palette p{};
  // clang-format off
  fill_ramp(p, kSky.base, kSky.count,
            {{0.0f, {5, 5, 24}}, {0.35f, {22, 16, 62}}, {0.6f, {58, 30, 98}},
             {0.76f, {126, 54, 116}}, {0.9f, {196, 92, 108}}, {1.0f, {236, 142, 110}}});
  fill_ramp(p, kMoon.base, kMoon.count,
            {{0.0f, {16, 12, 46}}, {0.45f, {96, 80, 154}}, {0.72f, {214, 202, 220}},
             {1.0f, {255, 248, 226}}});
  // The one ramp that runs from light to dark: position 0 is the hazy violet and position 1 is
  // nearly black.
  fill_ramp(p, kLand.base, kLand.count,
            {{0.0f, {92, 60, 132}}, {0.3f, {52, 36, 96}}, {0.65f, {22, 16, 50}},
             {1.0f, {3, 3, 10}}});
  fill_ramp(p, kLights.base, kLights.count,
            {{0.0f, {96, 40, 28}}, {0.5f, {236, 146, 52}}, {1.0f, {255, 236, 160}}});
  const Rgb stars[6] = {{255, 255, 255}, {206, 214, 255}, {255, 228, 186},
                        {156, 162, 224}, {112, 110, 176}, {78, 74, 140}};
  // Writes entries 81 to 86; the table must hold as many tints as kStars.count.
  for (int i = 0; i < 6; ++i) p[size_t(kStars.base + i)] = stars[i];
  fill_ramp(p, kChrome.base, kChrome.count,
            {{0.0f, {8, 8, 22}}, {0.3f, {58, 62, 98}}, {0.62f, {150, 156, 194}},
             {0.85f, {222, 226, 242}}, {1.0f, {255, 255, 255}}});
  fill_ramp(p, kGlass.base, kGlass.count,
            {{0.0f, {6, 6, 24}}, {0.5f, {28, 26, 78}}, {0.8f, {58, 56, 128}},
             {1.0f, {104, 104, 184}}});
  fill_ramp(p, kButton.base, kButton.count,
            {{0.0f, {12, 10, 36}}, {0.5f, {46, 34, 104}}, {1.0f, {126, 110, 206}}});
  fill_ramp(p, kButtonHi.base, kButtonHi.count,
            {{0.0f, {72, 22, 64}}, {0.45f, {196, 74, 116}}, {0.8f, {252, 160, 96}},
             {1.0f, {255, 232, 170}}});
  p[kButtonText] = {226, 228, 255};
  p[kButtonTextShade] = {8, 6, 26};
  p[kButtonTextHi] = {255, 255, 255};
  p[kButtonTextHiShade] = {96, 18, 40};
  p[kButtonEdgeHi] = {255, 214, 120};
  p[kButtonGlow] = {255, 150, 80};
  p[kTitleInk] = {255, 212, 96};
  p[kPanelInk] = {255, 238, 196};
  // 192 + 64 ends exactly at entry 255, so this ramp cannot grow upwards, and with the ink at 191
  // the fading colours stay one unbroken block.
  fill_ramp(p, kPanel.base, kPanel.count,
            {{0.0f, {2, 2, 10}}, {0.4f, {22, 16, 58}}, {0.7f, {50, 38, 108}},
             {1.0f, {124, 104, 204}}});
  // clang-format on
  return p;
}

}  // namespace art::menu
