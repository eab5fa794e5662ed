#include "scenes/menu_screen.h"

#include <cstring>

#include "display/blit.h"
#include "display/palette.h"
#include "display/video.h"
#include "music/music.h"
#include "platform/pc.h"
#include "resources/resources.h"

namespace scenes {

namespace {

using display::draw_page;
using display::page_base;
using resources::palette_bank;
using resources::resource_set;

constexpr uint32_t kRowPixels = 320;
constexpr uint32_t kRowBytes = 80;  // of one plane
constexpr uint32_t kBarRows = 28;   // title bar: rows 0..27
constexpr uint32_t kBarPixels = kBarRows * kRowPixels;
constexpr uint32_t kPanelFirstRow = 28;  // panel area: rows 28..291
constexpr uint32_t kPanelPixels = 264 * kRowPixels;
constexpr uint32_t kPanelOffset = kPanelFirstRow * kRowBytes;  // 2,240 into a page
constexpr uint32_t kSlideFrames = 28;
constexpr int kPanelFadeFrames = 25;
constexpr uint32_t kFramePauseMs = 5;

constexpr uint8_t kTitleInk = 190;  // stays lit while the panel colours fade
constexpr uint8_t kPanelInk = 191;  // fades with the panel

constexpr int kBigGlyphs = 27, kBigGlyphBytes = 48, kBigGlyphRows = 24;
constexpr int kSmallGlyphs = 34, kSmallGlyphBytes = 8, kSmallGlyphRows = 8;

constexpr int kTitleCodes = 20, kTitleRow = 2;
constexpr int kInfoLines = 6, kInfoColumns = 38, kInfoRow = 50, kInfoLineStep = 15;
constexpr int kCreditsLines = 8, kCreditsColumns = 19, kCreditsRow = 5, kCreditsLineStep = 31;
constexpr int kTextLeft = 8;
constexpr int kNoSongTitle = 6;

// Sets the ink pixels of a glyph whose rows are `row_bytes` wide (most significant bit
// leftmost) into a 320-wide buffer at (x, y).
void draw_glyph(uint8_t* buffer, int x, int y, const uint8_t* glyph, int rows, int row_bytes, uint8_t ink) {
  for (int r = 0; r < rows; ++r) {
    uint8_t* line = buffer + (y + r) * int(kRowPixels) + x;
    for (int b = 0; b < row_bytes; ++b) {
      const uint8_t bits = glyph[r * row_bytes + b];
      for (int i = 0; i < 8; ++i)
        if (bits & (0x80 >> i)) line[8 * b + i] = ink;
    }
  }
}

// A code past the end of its font draws nothing and reads nothing.
void draw_big(uint8_t* buffer, int x, int y, uint8_t code, uint8_t ink) {
  if (code >= kBigGlyphs || !resource_set.big_font) return;
  draw_glyph(buffer, x, y, resource_set.big_font + code * kBigGlyphBytes, kBigGlyphRows, 2, ink);
}
void draw_small(uint8_t* buffer, int x, int y, uint8_t code, uint8_t ink) {
  if (code >= kSmallGlyphs || !resource_set.small_font) return;
  draw_glyph(buffer, x, y, resource_set.small_font + code * kSmallGlyphBytes, kSmallGlyphRows, 1, ink);
}

void draw_buttons(uint32_t page, int32_t selected) {
  for (int i = 0; i < resources::kSongCount; ++i) {
    const resources::SongButton& b = resources::song_buttons[size_t(i)];
    const uint8_t* image = i == selected ? b.highlight_image : b.normal_image;
    if (image) display::blit_sprite(image, page, b.rect);
  }
}

void end_frame() {
  display::show_page(display::DisplayPage(draw_page));
  display::toggle_draw_page();
  pc::pause_ms(kFramePauseMs);
}

// The bar slides up one row a frame and uncovers the background at its own rows; with a ramp
// the panel colours fade at the same time, otherwise the music fades out from `volume`.
void slide_bar_out(display::FadeRamp* ramp, int32_t volume) {
  const uint8_t* bar = resource_set.title_work;
  const uint8_t* background = resource_set.menu_background;
  for (uint32_t s = 1; s <= kSlideFrames; ++s) {
    display::wait_retrace();
    if (!ramp) music::set_player_volume(uint8_t(volume / int32_t(kSlideFrames) * int32_t(kSlideFrames - s)));
    music::sound_update();
    if (ramp) display::fade_ramp_step(*ramp);
    const uint32_t page = page_base[draw_page];
    display::copy_to_planar(bar + kRowPixels * s, page, kRowPixels * (kBarRows - s));
    display::copy_to_planar(background + kRowPixels * (kBarRows - s), page + kRowBytes * (kBarRows - s),
                            kRowPixels * s);
    end_frame();
  }
  display::copy_to_planar(background, page_base[draw_page], kBarPixels);
}

// The bar in title_work drops in from above, one row a frame: its bottom s rows at the top.
void slide_bar_in(display::FadeRamp* ramp) {
  const uint8_t* bar = resource_set.title_work;
  for (uint32_t s = 1; s <= kSlideFrames; ++s) {
    display::wait_retrace();
    music::sound_update();
    if (ramp) display::fade_ramp_step(*ramp);
    display::copy_to_planar(bar + kRowPixels * (kBarRows - s), page_base[draw_page], kRowPixels * s);
    end_frame();
  }
  display::copy_to_planar(bar, page_base[draw_page], kBarPixels);
}

void fade_out() {
  display::fade_panel_colours(palette_bank.menu_palette, palette_bank.menu_palette_dark, kPanelFadeFrames);
}
void fade_in() {
  display::fade_panel_colours(palette_bank.menu_palette_dark, palette_bank.menu_palette, kPanelFadeFrames);
}

// The info text of a song, or none for a song number outside the table.
const uint8_t* info_text_of(int song) {
  return song >= 0 && song < resources::kSongCount ? resource_set.info_texts[song] : nullptr;
}
const resources::TitleLine& title_of(int song) {
  return *resources::song_titles[song >= 0 && song < resources::kSongCount ? song : kNoSongTitle];
}

// Rows 28..291 of the background as the ground of a panel.
void panel_ground() {
  std::memcpy(resource_set.panel_work, resource_set.menu_background + kBarPixels, kPanelPixels);
}

}  // namespace

void redraw_buttons(int32_t selected) {
  // The first pass goes straight into the page on screen, the second brings the other up to date.
  display::toggle_draw_page();
  draw_buttons(page_base[draw_page], selected);
  display::wait_retrace();
  display::show_page(display::DisplayPage(draw_page));
  display::toggle_draw_page();
  draw_buttons(page_base[draw_page], selected);
}

void erase_buttons() {
  for (const resources::SongButton& b : resources::song_buttons) {
    display::blit_block(resource_set.menu_background, page_base[0], b.rect);
    display::blit_block(resource_set.menu_background, page_base[1], b.rect);
  }
}

void compose_title(const resources::TitleLine& line) {
  uint8_t* work = resource_set.title_work;
  std::memcpy(work, resource_set.title_background, kBarPixels);
  int x = 0;
  for (int i = 0; i < kTitleCodes; ++i) {
    const uint8_t code = line[size_t(i)];
    if (code == resources::kTitleGapCode) {
      x += 8;
      continue;
    }
    draw_big(work, x, kTitleRow, code, kTitleInk);  // an unknown code leaves a blank cell
    x += 16;
  }
}

void title_slide_in(int32_t volume) {
  music::set_player_volume(uint8_t(volume));
  slide_bar_in(nullptr);
}

void title_slide_out(int32_t volume) { slide_bar_out(nullptr, volume); }

void title_swap_out(const display::Palette& start, const display::Palette& end) {
  int32_t current[display::kPanelComponents], step[display::kPanelComponents];
  display::FadeRamp ramp{0, 0, current, step};
  display::fade_ramp_init(ramp, start, end, display::kPanelFirstEntry, display::kPanelComponents,
                          int(kSlideFrames));
  slide_bar_out(&ramp, 0);
}

void title_swap_in(const display::Palette& start, const display::Palette& end) {
  int32_t current[display::kPanelComponents], step[display::kPanelComponents];
  display::FadeRamp ramp{0, 0, current, step};
  display::fade_ramp_init(ramp, start, end, display::kPanelFirstEntry, display::kPanelComponents,
                          int(kSlideFrames));
  slide_bar_in(&ramp);
}

void compose_info(const uint8_t* info_text) {
  panel_ground();
  if (!info_text) return;
  for (int l = 0; l < kInfoLines; ++l)
    for (int c = 0; c < kInfoColumns; ++c)
      draw_small(resource_set.panel_work, kTextLeft + 8 * c, kInfoRow + kInfoLineStep * l,
                 info_text[kInfoColumns * l + c], kPanelInk);
}

void compose_credits(const uint8_t* credits_text) {
  panel_ground();
  if (!credits_text) return;
  for (int l = 0; l < kCreditsLines; ++l)
    for (int c = 0; c < kCreditsColumns; ++c)
      draw_big(resource_set.panel_work, kTextLeft + 16 * c, kCreditsRow + kCreditsLineStep * l,
               credits_text[kCreditsColumns * l + c], kPanelInk);
}

void show_panel_work() {
  display::copy_to_planar(resource_set.panel_work, page_base[0] + kPanelOffset, kPanelPixels);
  display::copy_to_planar(resource_set.panel_work, page_base[1] + kPanelOffset, kPanelPixels);
}

void restore_panel_area() {
  const uint8_t* area = resource_set.menu_background + kBarPixels;
  display::copy_to_planar(area, page_base[0] + kPanelOffset, kPanelPixels);
  display::copy_to_planar(area, page_base[1] + kPanelOffset, kPanelPixels);
}

void open_info_panel(int song) {
  erase_buttons();  // the buttons vanish before anything fades
  fade_out();
  compose_info(info_text_of(song));
  show_panel_work();
  fade_in();
}

void close_info_panel(int32_t selected) {
  fade_out();
  restore_panel_area();
  fade_in();
  redraw_buttons(selected);  // back at once, once the colours are
}

void credits_to_info(int song) {
  title_swap_out(palette_bank.menu_palette, palette_bank.menu_palette_dark);
  compose_title(title_of(song));
  compose_info(info_text_of(song));
  show_panel_work();
  title_swap_in(palette_bank.menu_palette_dark, palette_bank.menu_palette);
}

void open_credits_panel(bool info_open) {
  if (!info_open) erase_buttons();
  title_swap_out(palette_bank.menu_palette, palette_bank.menu_palette_dark);
  compose_title(resources::credits_title);
  compose_credits(resource_set.credits_text);
  show_panel_work();
  title_swap_in(palette_bank.menu_palette_dark, palette_bank.menu_palette);
}

void close_credits_panel(int song, int32_t selected) {
  title_swap_out(palette_bank.menu_palette, palette_bank.menu_palette_dark);
  compose_title(title_of(song));
  restore_panel_area();
  title_swap_in(palette_bank.menu_palette_dark, palette_bank.menu_palette);
  redraw_buttons(selected);
}

void refresh_info_panel(int song) {
  fade_out();
  compose_info(info_text_of(song));
  show_panel_work();
  fade_in();
}

}  // namespace scenes
