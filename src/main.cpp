// quillmar: the disk on the desktop PC. The window shows the graphics, the terminal it was started
// from is the console, and SDL plays the sound.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/app.h"
#include "platform/desktop/desktop_host.h"
#include "platform/desktop/sdl_audio_out.h"
#include "platform/desktop/terminal.h"
#include "platform/pc.h"

namespace {

// QUILLMAR_STATS=MS: on the way out, one line on standard error with the frames of the 70 Hz
// schedule counted from MS milliseconds after the start (1: all of them), how many were late or
// missed, and how often the software-mixed card's ring ran dry.
struct StatsLine {
  desktop::DesktopHost& host;
  bool wanted = false;
  explicit StatsLine(desktop::DesktopHost& h) : host(h) {
    if (const char* v = std::getenv("QUILLMAR_STATS"); v && std::atoll(v) > 0) {
      wanted = true;
      host.count_frames_from(uint64_t(std::atoll(v)) * 1000);
    }
  }
  ~StatsLine() {
    if (!wanted) return;
    const desktop::DesktopHost::FrameStats& f = host.frame_stats();
    std::fprintf(stderr, "quillmar stats: frames=%llu late_frames=%llu underruns=%u\n",
                 static_cast<unsigned long long>(f.frames), static_cast<unsigned long long>(f.late),
                 music::ring_underruns());
  }
};

}  // namespace

int main() {
  std::setlocale(LC_CTYPE, "");  // the terminal's character set, for the closing text's frame
  desktop::TerminalSession terminal(0);  // outlives everything below: restored last
  desktop::DesktopHost host;
  desktop::SdlAudioOut audio;
  pc::install_host(&host);
  pc::install_audio_out(&audio);
  const StatsLine stats(host);
  try {
    return host.exit_status(app::run_disk());
  } catch (const pc::QuitRequest&) {
    return host.exit_status(0);  // asked to stop before there was anything to put in order
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmar: %s\n", e.what());
    return 1;
  }
}
