/*
 * Wraps libmikmod's global player: open comes before loading a module, and stop_and_free ends what
 * play_once started.
 */
#include "mikmod_alone/mikmod_alone.h"

namespace mikmod_alone {

bool open(const Mixer& mixer) {
  MikMod_RegisterDriver(&drv_nos);
  MikMod_RegisterLoader(&load_xm);
  md_mixfreq = static_cast<UWORD>(mixer.rate);
  md_mode = mixer.mode;
  md_reverb = mixer.reverb;
  md_musicvolume = mixer.music_volume;
  // Device 0 asks for autodetection among the registered drivers.
  md_device = 0;
  return MikMod_Init("") == 0;
}

MODULE* play_once(MODULE* m) {
  if (!m) return m;
  m->loop = 0;
  m->wrap = 0;
  m->fadeout = 0;
  Player_Start(m);
  return m;
}

void stop_and_free(MODULE* m) {
  Player_Stop();
  Player_Free(m);
}

}  // namespace mikmod_alone
