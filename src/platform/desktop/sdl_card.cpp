// libmikmod's SDL driver as the card that plays by itself.
//
// Its audio callback takes SDL's device lock and then the library's. Its own play start, stop and
// exit call SDL_PauseAudio and SDL_LockAudio, which take SDL's device lock, from inside the
// library's lock: the opposite order, which can deadlock. So every call into SDL's audio is made
// outside the library's lock: the card's audio thread is started right after the card opens
// (after_open) and runs until just before it closes (before_close); in between, a start only
// restarts the mixer and a stop silences the voices (the callback then mixes silence, and its
// ticks find no song).
#include "platform/desktop/sdl_card.h"

namespace desktop {
namespace {

bool g_open = false;     // the card is open (its mixer up)
bool g_running = false;  // SDL's audio thread unpaused
int g_voices = 0;        // the voices the mixer runs

int card_init() {
  if (drv_sdl.Init()) {
    drv_sdl.Exit();  // a device it opened before the mixer failed; SDL's thread never ran
    return 1;
  }
  g_open = true;
  return 0;
}

// The mixer's start allocates its buffers afresh: those of the start before (the first made by
// after_open) are released first, or every song would leave them behind.
int card_play_start() {
  if (!g_open) return 1;
  VC_PlayStop();
  return VC_PlayStart();
}

void card_play_stop() {
  if (!g_open) return;
  for (int v = 0; v < g_voices; ++v) VC_VoiceStop(UBYTE(v));
}

void card_close() {
  if (!g_open) return;
  drv_sdl.Exit();  // SDL_CloseAudio and the mixer; SDL itself (its video included) stays up
  g_open = false;
  g_running = false;
}

void after_open() {
  if (!g_open || g_running) return;
  drv_sdl.PlayStart();  // the mixer's start, then SDL_PauseAudio(0)
  g_running = true;
}

void before_close() {
  if (!g_open) return;
  if (g_running) drv_sdl.PlayStop();  // SDL_PauseAudio(1): waits for a callback in progress
  card_close();
}

MDRIVER make_table() {
  MDRIVER d = drv_sdl;
  d.next = nullptr;
  d.Init = card_init;
  d.PlayStart = card_play_start;
  d.PlayStop = card_play_stop;
  d.Exit = card_close;
  return d;
}

}  // namespace

music::SoundCard sdl_library_card() {
  static const MDRIVER table = make_table();
  return {&table, after_open, before_close, true, [](int voices) { g_voices = voices; }};
}

}  // namespace desktop
