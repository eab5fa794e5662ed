// quillmar: the disk on the desktop PC. The window shows the graphics, the terminal it was started
// from is the console, and SDL plays the sound.
#include <clocale>
#include <cstdio>
#include <exception>

#include "app/app.h"
#include "platform/desktop/desktop_host.h"
#include "platform/desktop/sdl_audio_out.h"
#include "platform/desktop/terminal.h"
#include "platform/pc.h"

int main() {
  std::setlocale(LC_CTYPE, "");  // the terminal's character set, for the closing text's frame
  desktop::TerminalSession terminal(0);  // outlives everything below: restored last
  desktop::DesktopHost host;
  desktop::SdlAudioOut audio;
  pc::install_host(&host);
  pc::install_audio_out(&audio);
  try {
    return app::run_disk();
  } catch (const pc::QuitRequest&) {
    return 0;  // asked to stop before there was anything to put in order
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmar: %s\n", e.what());
    return 1;
  }
}
