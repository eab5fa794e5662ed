// The desktop's two cards for real, through SDL's disk audio driver (the sound goes to a raw
// file as SDL plays it, in real time): device 1 is libmikmod's SDL driver mixing in SDL's audio
// thread, device 2 our ring driver queuing to an SDL queue-mode device. Both must sound, the
// ring must never run dry while pumped like the program pumps, and closing the card must leave
// SDL's video (the window) alone.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../xm/test_modules.h"
#include "common/music_setup.h"
#include "common/temp_dir.h"
#include "music/drivers.h"
#include "music/music.h"
#include "platform/desktop/desktop_host.h"
#include "platform/desktop/sdl_audio_out.h"
#include "platform/desktop/sdl_card.h"

namespace {

namespace fs = std::filesystem;

fs::path temp_dir() { return testcommon::temp_dir("quill-music-desktop"); }

// sox's RMS amplitude (0..1) of a raw 16-bit stereo 44.1 kHz file, or -1.
double rms_amplitude(const std::string& raw) {
  const std::string cmd = "sox -t raw -r 44100 -e signed-integer -b 16 -c 2 '" + raw + "' -n stat 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256];
  double rms = -1;
  while (std::fgets(line, sizeof line, p))
    if (std::sscanf(line, "RMS amplitude: %lf", &rms) == 1) break;
  pclose(p);
  return rms;
}

struct Played {
  double rms = -1;
  uint64_t bytes = 0;
  uint32_t underruns = 0;
  bool video_kept = false;
};

// The program's sequence on the desktop PC, the window's video subsystem up all along.
Played play(int device, uint32_t ms) {
  Played r;
  const std::string raw = (temp_dir() / ("device" + std::to_string(device) + ".raw")).string();
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  {
    desktop::DesktopHost host({-1, 1, "UTF-8"});
    desktop::SdlAudioOut audio;
    pc::install_host(&host);
    pc::install_audio_out(&audio);
    music::install_sound_cards(desktop::sdl_library_card(), music::ring_card());
    testmusic::register_as_the_program_does(uint16_t(device));
    EXPECT_TRUE(music::sound_init());
    const std::string song = (temp_dir() / "song.xm").string();
    xm::write_file(testmod::song(3, 64), song);  // 23 s, a held note in every pattern
    music::Module* m = testmusic::start_playing(song);
    EXPECT_NE(m, nullptr) << music::load_error();
    if (m) {
      const uint64_t end = pc::time_us() + uint64_t(ms) * 1000;
      while (pc::time_us() < end) {  // the program's frame: a retrace wait, a pump
        pc::disable_interrupts();
        pc::enable_interrupts();
        music::sound_update();
        pc::pause_ms(5);
      }
      r.underruns = music::ring_underruns();
      music::play_stop();
      music::free_module(m);
    }
    music::sound_exit();
    r.video_kept = SDL_WasInit(SDL_INIT_VIDEO) != 0;
    pc::install_audio_out(nullptr);
    pc::install_host(nullptr);
    music::install_sound_cards(music::timer_card(), music::ring_card());
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  r.bytes = fs::exists(raw) ? fs::file_size(raw) : 0;
  r.rms = rms_amplitude(raw);
  return r;
}

TEST(DesktopCards, TheSdlCardPlaysByItselfAndLeavesTheVideoAlone) {
  const Played r = play(1, 2000);
  EXPECT_TRUE(r.video_kept);
  EXPECT_GT(r.bytes, 44100u * 4);  // SDL's thread played about the two seconds
  EXPECT_GT(r.rms, 0.05);
}

TEST(DesktopCards, TheRingNeverRunsDryOverTwentySeconds) {
  const Played r = play(2, 20000);
  EXPECT_TRUE(r.video_kept);
  EXPECT_EQ(r.underruns, 0u);
  EXPECT_GT(r.bytes, 19u * 44100 * 4);
  EXPECT_GT(r.rms, 0.05);
}

// No audio device SDL can open: sound_init fails for either card, and nothing is left open.
TEST(DesktopCards, NoAudioDeviceMakesSoundInitFail) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  // libmikmod's SDL driver initialises SDL's audio and never quits it: start from none
  while (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  for (const int device : {1, 2}) {
    SCOPED_TRACE(device);
    desktop::DesktopHost host({-1, 1, "UTF-8"});
    desktop::SdlAudioOut audio;
    pc::install_host(&host);
    pc::install_audio_out(&audio);
    music::install_sound_cards(desktop::sdl_library_card(), music::ring_card());
    testmusic::register_as_the_program_does(uint16_t(device));
    EXPECT_FALSE(music::sound_init());
    music::sound_exit();
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    pc::install_audio_out(nullptr);
    pc::install_host(nullptr);
    music::install_sound_cards(music::timer_card(), music::ring_card());
  }
}

}  // namespace
