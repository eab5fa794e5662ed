#pragma once
// The disk's pictures. Each generator draws one picture into palette indices; the two zoom
// pictures bring their own palettes, the others are shown with the menu palette.
#include <array>

#include "bitmap_font.h"
#include "image.h"

namespace art {

struct PaletteImage {
  Image image;
  Palette palette{};
};

inline constexpr int kButtonWidths[6] = {132, 228, 177, 234, 270, 197};
inline constexpr const char* kSongTitles[6] = {"YOUR EYES", "EASTERN", "ON THE NIGHT",
                                               "WEEPING",   "SHADOWS", "IMAGES"};

PaletteImage make_zoom1();     // 320 x 200: the group presents
PaletteImage make_zoom2();     // 320 x 200: the disk's emblem
Image make_footer();           // 320 x 100: the night landscape
Image make_menu_background();  // 320 x 292: under the title bar and the panels
Image make_title_bar();        // 320 x 28: the glass bar
Image make_divider();          // 350 x 8: the rail
// kButtonWidths[song] x 24, the title drawn in `letters` (13 rows tall)
Image make_button(int song, bool highlighted, const BitmapFont& letters);

}  // namespace art
