// quillmar: the disk on the desktop PC. The window shows the graphics, the terminal it was started
// from is the console, and SDL plays the sound.
#include <dlfcn.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "app/app.h"
#include "music/drivers.h"
#include "platform/desktop/desktop_host.h"
#include "platform/desktop/sdl_audio_out.h"
#include "platform/desktop/sdl_card.h"
#include "platform/desktop/terminal.h"
#include "platform/pc.h"

namespace {

// QUILLMAR_STATS=MS: on the way out, one line on standard error with the frames of the 70 Hz
// schedule counted from MS milliseconds after the start (1: all of them), how many had a new
// picture to show and how many of those were late or missed (DesktopHost::FrameStats), and how
// often the software-mixed card's ring ran dry.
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
    std::fprintf(stderr, "quillmar stats: frames=%llu late_frames=%llu underruns=%u drawn_frames=%llu\n",
                 static_cast<unsigned long long>(f.frames), static_cast<unsigned long long>(f.late),
                 music::ring_underruns(), static_cast<unsigned long long>(f.drawn));
  }
};

constexpr char kHelp[] =
    "usage: quillmar [--help] [--version]\n"
    "The Quillmar music disk: pick the sound device in the terminal (1 or 2, Esc quits); the intro\n"
    "plays in the terminal for about 8.5 s, then the window opens. In the window: Up and Down\n"
    "choose a song, Enter plays it, Left and Right skip patterns, + and - set the volume, space\n"
    "shows the song's notes, c the credits, Esc fades out and quits; Alt+Enter is full screen,\n"
    "Ctrl+C or closing the window quits at once.\n"
    "The disk's files (quillmar.dat and seven .xm modules) are read from the first of: the\n"
    "current folder, the program's own folder, ../share/quillmar beside the program's folder.\n"
    "SDL_AUDIODRIVER and SDL_VIDEODRIVER choose SDL's drivers (dummy: no sound, no window).\n";

// Without a runtime folder (ssh without a login session, a container) and without a socket named
// by its full path, no Wayland compositor can be reached, yet SDL's probe for one makes the Wayland
// library print "error: XDG_RUNTIME_DIR is invalid or not set in the environment." ahead of our own
// line about the display. In just that case its log can say nothing of use: it is silenced. The
// library stays loaded, so SDL's own loading of it finds this copy and its handler.
void quiet_unreachable_wayland() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if ((runtime_dir && runtime_dir[0] == '/') || (display && display[0] == '/') ||
      std::getenv("WAYLAND_SOCKET"))
    return;
  void* wayland = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (!wayland) return;  // SDL finds no Wayland either
  using LogHandler = void (*)(const char*, va_list);
  if (const auto set_handler =
          reinterpret_cast<void (*)(LogHandler)>(dlsym(wayland, "wl_log_set_handler_client")))
    set_handler([](const char*, va_list) {});
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quillmar %s\n", QUILLMAR_VERSION);
      return 0;
    }
    std::fprintf(stderr,
                 argv[i][0] == '-' ? "quillmar: unknown option '%s' (see --help)\n"
                                   : "quillmar: unexpected argument '%s' (see --help)\n",
                 argv[i]);
    return 2;
  }
  std::setlocale(LC_CTYPE, "");  // the terminal's character set, for the closing text's frame
  app::choose_data_folder();
  desktop::TerminalSession terminal(0);  // outlives everything below: restored last
  desktop::DesktopHost host;
  desktop::SdlAudioOut audio;
  pc::install_host(&host);
  pc::install_audio_out(&audio);
  music::install_sound_cards(desktop::sdl_library_card(), music::ring_card());
  const StatsLine stats(host);
  quiet_unreachable_wayland();
  // The intro's pictures need a window: find out now, not after the music has started.
  if (std::string error; !host.check_display(error)) {
    std::fprintf(stderr,
                 "quillmar: cannot open a window (%s); start it from a desktop session (DISPLAY or"
                 " WAYLAND_DISPLAY set), or run the disk without a screen with quillmar-sim.\n",
                 error.c_str());
    return 1;
  }
  try {
    return host.exit_status(app::run_disk());
  } catch (const pc::QuitRequest&) {
    return host.exit_status(0);  // asked to stop before there was anything to put in order
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmar: %s\n", e.what());
    return 1;
  }
}
