// The intro: two zooms in mode 13h, then the menu screen assembled piece by piece in the
// unchained mode, each of the first three steps started by the intro music.
#include "scenes/intro.h"

#include "display/blit.h"
#include "display/video.h"
#include "display/zoom.h"
#include "music/music.h"
#include "resources/resources.h"
#include "resources/tables.h"
#include "scenes/keys.h"
#include "scenes/menu_screen.h"

namespace scenes {

namespace {

constexpr int kZoomFrames = 128;
constexpr uint32_t kZoomFirstScale = 0x3FFF;  // the centre magnified four times
constexpr uint32_t kZoomTravel = 0xC000;      // from four times to very nearly 1:1

constexpr uint16_t kFooterHiddenStart = 32000;  // memory row 400: all black
constexpr uint32_t kFooterInPage0 = 0xA0000 + 300 * 80;
constexpr uint32_t kFooterInPage1 = 0xA8000 + 300 * 80;
constexpr int kFooterRowsPerFrame = 4;
constexpr int kFooterLastRow = 397;
constexpr uint32_t kFooterPauseMs = 10;

constexpr int kPanelFadeFrames = 100;

constexpr int kDividerFirstX = -350, kDividerWidth = 350, kDividerY = 292, kDividerHeight = 8;
constexpr int kDividerFrames = 167, kDividerStep = 2;

constexpr int kFlyInFrames = 295;
constexpr int kButtonHeight = 24;
constexpr int kNoSongTitle = 6;

constexpr uint32_t kWaitPauseMs = 10;

bool reached(int16_t position, uint16_t row, int16_t want_position, uint16_t want_row) {
  if (position != want_position) return position > want_position;
  return row >= want_row;
}

}  // namespace

void wait_song_point(int16_t position, uint16_t row) {
  // A point the music has already passed counts as reached: the intro module never comes back
  // to it, and the intro must go on. The wait looks at no key: only the fly-in does. A module of
  // the listener's that would never get there is ended by the music layer, and an ended song
  // has passed every point.
  while (!reached(music::song_position(), music::pattern_row(), position, row) && !music::player_finished()) {
    music::sound_update();
    pc::pause_ms(kWaitPauseMs);
  }
}

void zoom_scene(const display::Palette& start, const display::Palette& end, const uint8_t* picture,
                int frames) {
  display::clear_video_memory();
  display::upload_palette(start);
  if (frames < 1) return;

  display::WholePaletteTables tables;
  display::FadeRamp ramp{0, display::kWholePaletteComponents, tables.current, tables.step};
  display::fade_ramp_init(ramp, start, end, 0, display::kWholePaletteComponents, frames);

  const uint32_t zoom_step = kZoomTravel / uint32_t(frames);
  uint32_t scale = kZoomFirstScale;
  for (int i = 0; i < frames; ++i) {
    display::wait_retrace();
    display::fade_ramp_step(ramp);
    display::zoom_blit(picture, scale);
    scale += zoom_step;
    music::sound_update();
  }
}

void footer_drop() {
  const resources::ResourceSet& rs = resources::resource_set;
  display::clear_video_memory();  // all four planes: mode 13h left the map mask at all of them
  display::upload_palette(resources::palette_bank.menu_palette_dark);
  display::set_display_start(kFooterHiddenStart);
  display::copy_to_planar(rs.footer_picture, kFooterInPage0, resources::kFooterBytes);

  // The screen's top line climbs four memory rows a frame, so the footer, at the foot of page 0,
  // comes in at the top edge and slides down.
  for (int n = 1; n <= kFooterLastRow; n += kFooterRowsPerFrame) {
    display::wait_retrace();
    music::sound_update();
    pc::pause_ms(kFooterPauseMs);
    display::set_display_start(
        uint16_t(kFooterHiddenStart - display::UnchainedMode::row_bytes * static_cast<uint32_t>(n)));
  }

  display::copy_to_planar(rs.footer_picture, kFooterInPage1, resources::kFooterBytes);
  display::set_display_start(0);  // page 0: the footer settles three lines lower, at its rows
  for (uint32_t page : display::page_base)
    display::copy_to_planar(rs.menu_background, page, resources::kMenuBytes);
}

void divider_slide() {
  const uint8_t* strip = resources::resource_set.divider_strip;
  int x = kDividerFirstX;
  for (int frame = 0; frame < kDividerFrames; ++frame) {
    display::wait_retrace();
    music::sound_update();
    const display::SpriteRect r = display::make_sprite_rect(x, kDividerY, kDividerWidth, kDividerHeight);
    for (uint32_t page : display::page_base) display::blit_sprite(strip, page, r);
    x += kDividerStep;
  }
}

void button_fly_in() {
  auto& buttons = resources::song_buttons;
  const uint8_t* background = resources::resource_set.menu_background;

  for (int frame = 0; frame < kFlyInFrames; ++frame) {
    if (esc_held()) break;
    for (resources::SongButton& b : buttons)
      b.rect = display::make_sprite_rect(b.flight_x, b.y, b.width, kButtonHeight);

    display::wait_retrace();
    music::sound_update();
    // Taken at the next retrace: the page drawn now is not on screen while it is drawn.
    display::show_page(display::DisplayPage(display::draw_page));

    const uint32_t page = display::page_base[display::draw_page];
    for (resources::SongButton& b : buttons) {
      display::blit_block(background, page, b.rect_prev2);  // where this page last showed it
      display::blit_sprite(b.normal_image, page, b.rect);
      b.rect_prev2 = b.rect_prev;
      b.rect_prev = b.rect;
      b.flight_x = int16_t(b.flight_x + b.step_x);
    }
    display::toggle_draw_page();
  }

  // The other page still shows the frame before the last one: bring it up to date.
  const uint32_t page = display::page_base[display::draw_page];
  for (resources::SongButton& b : buttons) {
    display::blit_block(background, page, b.rect_prev2);
    display::blit_sprite(b.normal_image, page, b.rect);
  }
}

void run_intro(int32_t volume) {
  const resources::ResourceSet& rs = resources::resource_set;
  const resources::PaletteBank& pb = resources::palette_bank;

  wait_song_point(1, 0);
  display::set_video_mode(display::kMode13h);
  zoom_scene(pb.white_palette, pb.zoom_palette_1, rs.zoom_picture_1, kZoomFrames);

  wait_song_point(1, 31);
  zoom_scene(pb.white_palette, pb.zoom_palette_2, rs.zoom_picture_2, kZoomFrames);

  wait_song_point(2, 0);
  display::enter_unchained_mode();
  footer_drop();

  display::fade_panel_colours(pb.menu_palette_dark, pb.menu_palette, kPanelFadeFrames);
  divider_slide();
  compose_title(*resources::song_titles[kNoSongTitle]);
  title_slide_in(volume);
  button_fly_in();
}

}  // namespace scenes
