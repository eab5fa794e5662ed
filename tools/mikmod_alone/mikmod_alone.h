#pragma once
// libmikmod on its own, without the disk's music layer: its XM loader and software mixer on the
// no-sound driver, for programs that measure a module as the library plays it. Each caller says
// how the mixer mixes; the render loop is the caller's, as what it looks at between writes is.
#include <mikmod.h>

namespace mikmod_alone {

struct Mixer {
  int rate = 0;            // frames a second
  UWORD mode = 0;          // DMODE_* flags
  UBYTE reverb = 0;        // 0 none .. 15
  UBYTE music_volume = 0;  // 0 .. 128
};

// Registers the no-sound driver and the XM loader, writes the mixer's settings to libmikmod's
// md_* globals and starts the library; false when it would not start (MikMod_errno says why).
bool open(const Mixer& mixer);

// Starts a loaded module to play through its order list once: no jump back at its end, no wrap,
// no fade-out, so that Player_Active() turns false where the song ends. Returns `m`; a null `m`
// starts nothing.
MODULE* play_once(MODULE* m);

// Stops the player and frees the module it played.
void stop_and_free(MODULE* m);

}  // namespace mikmod_alone
