#pragma once
// libmikmod on its own, without the music layer: its XM loader and software mixer on the
// no-sound driver, mixing as the disk's cards mix (44.1 kHz, 16-bit stereo, interpolated, no
// reverb). Opened once in the process; false when the library would not start.
#include <mikmod.h>

namespace testmusic {

inline constexpr int kMikmodAloneRate = 44100;

inline bool open_mikmod_alone() {
  static const bool open = [] {
    MikMod_RegisterDriver(&drv_nos);
    MikMod_RegisterLoader(&load_xm);
    md_mixfreq = kMikmodAloneRate;
    md_mode = DMODE_SOFT_MUSIC | DMODE_INTERP | DMODE_STEREO | DMODE_16BITS;
    md_reverb = 0;
    md_musicvolume = 128;
    md_device = 0;
    return MikMod_Init("") == 0;
  }();
  return open;
}

}  // namespace testmusic
