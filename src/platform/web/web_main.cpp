// quillmar in a web page: the disk from the device menu to the closing text, on the page's
// canvases, keyboard and sound (web/page.js).
#include <emscripten.h>

#include <exception>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/menu_state.h"
#include "music/drivers.h"
#include "platform/web/web_host.h"
#include "resources/tables.h"

// What the page's taps need to press the keys that reach a button: the highlighted button
// (-1: none yet) in bits 0..7 plus one, and whether a panel covers the buttons (bit 8).
extern "C" EMSCRIPTEN_KEEPALIVE int qweb_menu_state() {
  const int panel = app::info_panel_open || app::credits_panel_open ? 1 : 0;
  return (app::selected_button + 1) | panel << 8;
}

// The rows of song button `i` (0..5) in the 320 x 400 picture: its top row in bits 16 and up,
// its height below.
extern "C" EMSCRIPTEN_KEEPALIVE int qweb_button_rows(int i) {
  if (i < 0 || i >= resources::kSongCount) return 0;
  const resources::SongButton& b = resources::song_buttons[size_t(i)];
  return int(b.y) << 16 | int(b.height);
}

int main() {
  web::WebHost host;
  pc::install_host(&host);
  pc::install_audio_out(&host);
  // Card 1 mixes as the page's clock passes, card 2 into the ring; both go to the worklet.
  music::install_sound_cards(music::timer_card(), music::ring_card());
  std::vector<const char*> files = {resources::kResourceFileName, resources::kIntroModuleName};
  for (const char* song : resources::module_files) files.push_back(song);
  host.announce_files(files);
  app::choose_data_folder();
  int status = 1;
  const char* message = "";
  std::string what;
  try {
    status = app::run_disk();
  } catch (const pc::QuitRequest&) {
    status = 0;
  } catch (const std::exception& e) {
    what = e.what();
    message = what.c_str();
  } catch (...) {
    message = "an unexpected exception";
  }
  host.ended(status, message);
  pc::install_audio_out(nullptr);
  pc::install_host(nullptr);
  return status;
}
