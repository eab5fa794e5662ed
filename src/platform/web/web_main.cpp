// quillmar in a web page: the disk from the device menu to the closing text, on the page's
// canvas, text area, keyboard and sound (web/page.js).
#include <mikmod.h>

#include <exception>

#include "app/app.h"
#include "platform/web/web_host.h"
#include "resources/tables.h"

// The music layer names libmikmod's SDL driver for the desktop's card 1; the page's library is
// built without any output driver, and the host's card 1 is the timer card. This entry is never
// chosen: it says it is not present, and opens nothing.
namespace {
BOOL sdl_not_present() { return 0; }
int sdl_no_init() { return 1; }
}  // namespace
MIKMODAPI MDRIVER drv_sdl = {nullptr, "SDL", "not in the page", 0, 0, "sdl", nullptr, nullptr, sdl_not_present,
                             nullptr, nullptr, nullptr, nullptr, sdl_no_init};

int main() {
  web::WebHost host;
  pc::install_host(&host);
  pc::install_audio_out(&host);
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
