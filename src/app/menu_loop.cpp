// The menu: one key a pass, the song that ends followed by the next, 10 ms between passes.
#include "app/app.h"

#include "platform/pc.h"
#include "resources/tables.h"
#include "scenes/menu_screen.h"

namespace app {

int32_t current_song = -1;
int32_t volume = 100;
int32_t selected_button = -1;
uint32_t info_panel_open = 0;
uint32_t credits_panel_open = 0;

namespace {

constexpr uint8_t kKeyEnter = 13;
constexpr uint8_t kKeyExtended = 0;
constexpr uint8_t kScanUp = 0x48, kScanDown = 0x50, kScanRight = 0x4D, kScanLeft = 0x4B;
constexpr uint8_t kKeyPlus = '+', kKeyMinus = '-', kKeySpace = ' ', kKeyCredits = 'c';
constexpr int32_t kMaxVolume = 100;
constexpr int kLastSong = resources::kSongCount - 1;
constexpr uint32_t kPassPauseMs = 10;
// The song switched to last could not be had (the host said to go on without it): the next pass
// starts the one after it, as when a song ends.
bool song_missing = false;

bool panel_open() { return info_panel_open || credits_panel_open; }

// The second byte of an extended key. Only the arrows mean anything; the other extended keys
// (function keys, Home, Alt combinations...) are ignored, never taken for the plain key that
// shares their code.
void extended_key(uint8_t scan) {
  switch (scan) {
    case kScanUp:
      if (panel_open()) return;
      selected_button = selected_button - 1 < 0 ? kLastSong : selected_button - 1;
      scenes::redraw_buttons(selected_button);
      return;
    case kScanDown:
      if (panel_open()) return;
      selected_button = selected_button + 1 > kLastSong ? 0 : selected_button + 1;
      scenes::redraw_buttons(selected_button);
      return;
    case kScanRight: music::next_position(); return;
    case kScanLeft: music::previous_position(); return;
    default: return;
  }
}

void set_volume(int32_t percent) {
  volume = percent < 0 ? 0 : percent > kMaxVolume ? kMaxVolume : percent;
  music::set_player_volume(uint8_t(volume));
}

void toggle_info_panel() {
  if (current_song == -1) return;  // no song yet, nothing to tell
  if (credits_panel_open) {
    scenes::credits_to_info(current_song);
    info_panel_open = 1;
    credits_panel_open = 0;
  } else if (info_panel_open) {
    scenes::close_info_panel(selected_button);
    info_panel_open = 0;
  } else {
    scenes::open_info_panel(current_song);
    info_panel_open = 1;
    credits_panel_open = 0;
  }
}

void toggle_credits_panel() {
  if (credits_panel_open) {
    scenes::close_credits_panel(current_song, selected_button);
    credits_panel_open = 0;
  } else {
    scenes::open_credits_panel(info_panel_open != 0);
    credits_panel_open = 1;
    info_panel_open = 0;
  }
}

}  // namespace

void switch_song(int song) {
  // Under the credits the title bar shows the credits title: the song changes silently there,
  // with no slide and no ramp.
  const bool slides = !credits_panel_open;
  if (slides) scenes::title_slide_out(volume);  // the music fades out with the bar
  release_music();
  if (slides) scenes::compose_title(*resources::song_titles[song]);

  const char* file = resources::module_files[song];
  if (music::Module* module = music::load_module(file)) {
    start_module(module);
    music::play_start();
  } else if (pc::host().song_unavailable(file, music::load_error().c_str())) {
    song_missing = true;  // the music stays off, and the loop goes on to the next song
  } else {
    throw module_fault(file);
  }
  if (slides) scenes::title_slide_in(volume);  // restores the volume first
}

void menu_loop() {
  for (;;) {
    if (esc_held()) return;

    const uint8_t key = poll_key();
    if (key == kKeyEnter && !panel_open() && selected_button != -1) {
      switch_song(selected_button);
      current_song = selected_button;
    }
    if (key == kKeyExtended) extended_key(read_key());
    if (key == kKeyPlus) set_volume(volume + 1);
    if (key == kKeyMinus) set_volume(volume - 1);
    if (key == kKeySpace) toggle_info_panel();
    if (key == kKeyCredits) toggle_credits_panel();

    if (music::player_finished() || song_missing) {
      song_missing = false;
      ++current_song;
      if (current_song > kLastSong) return;
      switch_song(current_song);
      if (info_panel_open) scenes::refresh_info_panel(current_song);
    }

    pc::pause_ms(kPassPauseMs);
    music::sound_update();
  }
}

}  // namespace app
