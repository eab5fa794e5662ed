// The spine of the program: sound settings and the device menu, loading, the intro, the menu
// loop and the shutdown, with the orderly ways out when the host or a file stops us.
#include "app/app.h"

#include <cstring>
#include <exception>

#include "display/palette.h"
#include "display/video.h"
#include "platform/data_folder.h"
#include "resources/resources.h"
#include "resources/tables.h"
#include "scenes/intro.h"

namespace app {

music::Module* current_module = nullptr;

namespace {

constexpr char kDeviceMenu[] =
    "\n\n    Select Sound Device\n\n   1: Gravis Ultra Sound\n   2: Sound Blaster\n";
constexpr char kGreetingDevice1[] = "\n\nGravis Ultra Sound Initialized\nGreat sound card!\n";
constexpr char kGreetingDevice2[] =
    "\n\nSound Bastard Initialized\nIf you ear only shit it's not our fault\n";
constexpr char kSoundDriverError[] = "Sound Driver Error\n";

constexpr uint8_t kKeyDevice1 = '1';
constexpr uint8_t kKeyDevice2 = '2';
constexpr uint8_t kKeyEsc = 27;
constexpr int kExitFadeFrames = 400;

// What has been brought up so far, so that every way out releases exactly that, once.
bool g_card_open = false;

void write_text(const char* text) { pc::console_write(text, std::strlen(text)); }

void close_card() {
  if (!g_card_open) return;
  g_card_open = false;
  music::sound_exit();
}

bool graphics_on() { return pc::vga().mode != pc::VideoMode::text; }

// How a run that got past the card's initialisation ends.
enum class Ending {
  closing_text,  // the listener's way out (or the host's): text mode and the closing text
  fault,         // a file or a module stopped it: text mode and its one-line message
  run_over,      // the simulated run is over: silence, and no more output
  unexpected,    // not one of ours: the machine in order, the host says what went wrong
};

// Every end after the card opened: music off and the module released, the card closed, then
// what the ending asks for. Returns the exit status.
int end_run(Ending how, const std::string& message = {}) {
  release_music();
  close_card();
  switch (how) {
    case Ending::closing_text:
      display::set_video_mode(display::kModeText);
      pc::console_write(resources::closing_text, resources::kClosingTextBytes);
      return 0;
    case Ending::fault:
      if (graphics_on()) display::set_video_mode(display::kModeText);
      write_text(message.c_str());
      write_text("\n");
      return 1;
    case Ending::unexpected:
      if (graphics_on()) display::set_video_mode(display::kModeText);
      return 1;
    case Ending::run_over: return 3;
  }
  return 1;
}

// The device menu: 1 or 2, or 0 for Esc.
uint16_t choose_device() {
  write_text(kDeviceMenu);
  for (;;) {
    switch (poll_key()) {
      case kKeyDevice1: return 1;
      case kKeyDevice2: return 2;
      case kKeyEsc: return 0;
      default: break;  // anything else, and no key at all, changes nothing
    }
  }
}

void prepare_buttons() {
  for (resources::SongButton& b : resources::song_buttons) {
    b.flight_x = b.start_x;
    b.rect = {};
    b.rect_prev = {};
    b.rect_prev2 = {};
  }
}

// From the loading of the data to the closing text.
int run_after_card_opened() {
  resources::load_resources(resources::kResourceFileName);

  start_module(load_module_or_stop(resources::kIntroModuleName));
  music::set_player_volume(uint8_t(volume));
  prepare_buttons();
  music::play_start();

  scenes::run_intro(volume);
  menu_loop();

  display::exit_fade(resources::palette_bank.menu_palette, resources::palette_bank.black_palette,
                     kExitFadeFrames);
  return end_run(Ending::closing_text);
}

}  // namespace

void release_music() {
  music::play_stop();
  music::free_module(current_module);
  current_module = nullptr;
}

void start_module(music::Module* module) {
  current_module = module;
  music::player_init(module);
  music::set_channel_count(module->channel_count);
}

music::Module* load_module_or_stop(const char* file_name) {
  music::Module* module = music::load_module(file_name);
  if (!module) throw module_fault(file_name);
  return module;
}

FatalStop module_fault(const char* file_name) {
  return FatalStop{std::string(file_name) + ": could not load the module: " + music::load_error()};
}

void choose_data_folder() {
  const char* const* songs = resources::module_files;
  pc::set_data_folder(pc::find_data_folder({resources::kResourceFileName, resources::kIntroModuleName,
                                            songs[0], songs[1], songs[2], songs[3], songs[4], songs[5]}));
}

int run_disk() {
  music::SoundSettings& settings = music::sound_settings;
  settings.mixing_rate = 44100;
  settings.dma_buffer_size = 20000;
  settings.mode_flags = 3;
  settings.device = 0;

  music::register_loader();
  music::register_driver(music::DriverRole::software_mixed);
  music::register_driver(music::DriverRole::plays_by_itself);
  music::register_tick_handler();

  try {
    settings.device = choose_device();
    if (settings.device == 0) return 0;
    if (!music::sound_init()) {
      write_text(kSoundDriverError);
      pc::host().sound_failed(music::sound_error());
      return 1;
    }
  } catch (const pc::QuitRequest&) {
    return 0;  // nothing to release yet
  }
  g_card_open = true;
  write_text(settings.device == 1 ? kGreetingDevice1 : kGreetingDevice2);

  try {
    return run_after_card_opened();
  } catch (const pc::QuitRequest&) {
    return end_run(Ending::closing_text);  // at once: no fade
  } catch (const pc::RunOver&) {
    end_run(Ending::run_over);
    throw;
  } catch (const resources::ResourceError& error) {
    return end_run(Ending::fault, error.what());  // still in text mode: the data loads before the graphics
  } catch (const FatalStop& stop) {
    return end_run(Ending::fault, stop.message);
  } catch (const std::exception&) {
    end_run(Ending::unexpected);
    throw;
  }
}

}  // namespace app
