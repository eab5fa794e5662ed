// quillmar-art-preview SOURCES OUT: how the source folder will look on screen before the
// program shows it: each picture at the screen's proportions, and mock-ups of the menu, the
// info panel and the credits panel composed the way the menu composes them. An artist's aid.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bitmap_font.h"
#include "image.h"
#include "pictures.h"

namespace fs = std::filesystem;
using namespace art;

namespace {

// main sets both from its arguments before the first save(), which writes into out.
fs::path src, out;

// 320 x 400 screen pixels are 1.2 times taller on a 4:3 monitor than a 640 x 480 preview's
void save(const std::string& name, const Image& img, const Palette& pal, double yscale) {
  const auto rgb = to_rgb(img, pal);
  // The half rounds to the nearest row: the 8-row divider gives 9.6 and becomes 10 rows.
  const int h = int(img.height * yscale + 0.5);
  write_rgb_png((out / name).string(), img.width * 2, h,
                resample_rgb(rgb, img.width, img.height, img.width * 2, h));
}

// Copies palette indices, not colours, so both images must be meant for the same palette. With
// transparent set, index 0 leaves what lies beneath.
void blit(Image& dst, const Image& s, int x0, int y0, bool transparent) {
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if (!transparent || s.at(x, y) != 0) dst.set(x0 + x, y0 + y, s.at(x, y));
}

void draw_glyph(Image& dst, const BitmapFont& f, int code, int x0, int y0, uint8_t ink) {
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      if (f.pixel(code, x, y)) dst.set(x0 + x, y0 + y, ink);
}

// Text sits on a fixed grid: a character the font lacks still takes its cell and an empty line
// still takes its step. A file that can't be opened draws nothing.
void draw_text_lines(Image& dst, const BitmapFont& f, const fs::path& file, int x0, int y0, int line_step,
                     uint8_t ink) {
  std::ifstream in(file);
  std::string line;
  int l = 0;
  while (std::getline(in, line)) {
    for (size_t c = 0; c < line.size(); ++c) {
      int code = f.code_of(line[c]);
      // Falls back to the capital when the font has no glyph for the character as written.
      if (code < 0) code = f.code_of(char(std::toupper(line[c])));
      if (code >= 0) draw_glyph(dst, f, code, x0 + int(c) * f.width, y0 + l * line_step, ink);
    }
    ++l;
  }
}

// Centres on column 160 with cells 16 wide: the 7 letters of WEEPING start at 160 - 56 = 104. Ink
// 190 lies just below the panel colours, so a panel fade leaves the title lit.
void title(Image& screen, const BitmapFont& big, const std::string& text) {
  int x = 160 - 8 * int(text.size());
  for (char c : text) {
    draw_glyph(screen, big, big.code_of(c), x, 2, 190);
    x += 16;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  src = argv[1];
  out = argv[2];
  fs::create_directories(out);
  // Only the menu's palette is read for the menu parts; footer, bar, divider and buttons are shown
  // through it too, so their indices must follow it.
  Palette menu_pal, z1p, z2p;
  const Image menu = read_indexed_png((src / "menu.png").string(), &menu_pal);
  const Image footer = read_indexed_png((src / "footer.png").string());
  const Image bar = read_indexed_png((src / "titlebar.png").string());
  const Image divider = read_indexed_png((src / "divider.png").string());
  const Image z1 = read_indexed_png((src / "zoom1.png").string(), &z1p);
  const Image z2 = read_indexed_png((src / "zoom2.png").string(), &z2p);
  const BitmapFont big = read_bitmap_font((src / "big_font.txt").string(), 16, 24);
  const BitmapFont small = read_bitmap_font((src / "small_font.txt").string(), 8, 8);

  save("zoom1.png", z1, z1p, 2.4);
  save("zoom2.png", z2, z2p, 2.4);
  // The middle quarter of the picture each way: (320 - 80) / 2 = 120 and (200 - 50) / 2 = 75.
  Image centre(80, 50);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 80; ++x) centre.at(x, y) = z1.at(120 + x, 75 + y);
  {
    const auto rgb = to_rgb(centre, z1p);
    write_rgb_png((out / "zoom1_centre.png").string(), 640, 480, resample_rgb(rgb, 80, 50, 640, 480));
  }
  save("footer.png", footer, menu_pal, 1.2);
  save("titlebar.png", bar, menu_pal, 1.2);
  save("divider.png", divider, menu_pal, 1.2);

  // The layers fill 400 rows: menu 0 to 291, with the bar over its first 28, divider 292 to 299,
  // footer 300 to 399.
  Image screen(320, 400);
  blit(screen, menu, 0, 0, false);
  blit(screen, bar, 0, 0, false);
  blit(screen, divider, 0, 292, true);
  blit(screen, footer, 0, 300, false);
  // Kept before any title or button is drawn, so each later mock-up starts from a bare screen.
  Image base = screen;
  title(screen, big, "WEEPING");
  for (int i = 0; i < 6; ++i) {
    const std::string n = "button" + std::to_string(i) + (i == 3 ? "_hi" : "") + ".png";
    const Image b = read_indexed_png((src / n).string());
    // Tops fall at 40, 80 and so on to 240; the last button, 24 rows tall, ends well above the
    // divider at 292.
    blit(screen, b, (320 - b.width) / 2, 40 * (i + 1), true);
  }
  save("screen_menu.png", screen, menu_pal, 1.2);

  for (int k = 0; k < 6; ++k) {
    screen = base;
    title(screen, big, kSongTitles[k]);
    // Lines start at row 78, 15 apart; fourteen fit above the divider, the last covering rows 273
    // to 280.
    draw_text_lines(screen, small, src / ("info" + std::to_string(k) + ".txt"), 8, 28 + 50, 15, 191);
    save("screen_info" + std::to_string(k) + ".png", screen, menu_pal, 1.2);
  }
  screen = base;
  title(screen, big, "CREDITS");
  // Lines start at row 33, 31 apart; eight of these 24-row letters fit above the divider.
  draw_text_lines(screen, big, src / "credits.txt", 8, 28 + 5, 31, 191);
  save("screen_credits.png", screen, menu_pal, 1.2);
  // what a panel fade leaves: every panel colour black
  Palette dark = menu_pal;
  // Only the palette changes; the picture's indices stay as they are. The loop starts at the panel
  // ink, 191, so text would vanish along with the panel.
  for (int i = 191; i < 256; ++i) dark[size_t(i)] = {0, 0, 0};
  save("screen_dark.png", base, dark, 1.2);
  return 0;
}
