// quillmar in a web page: the disk from the device menu to the closing text, on the page's
// canvas, text area, keyboard and sound (web/page.js).
#include <exception>
#include <string>
#include <vector>

#include "app/app.h"
#include "music/drivers.h"
#include "platform/web/web_host.h"
#include "resources/tables.h"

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
