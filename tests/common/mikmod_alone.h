#pragma once
// libmikmod on its own, without the music layer: its XM loader and software mixer on the
// no-sound driver, mixing as the disk's cards mix (44.1 kHz, 16-bit stereo, interpolated, no
// reverb). Opened once in the process; false when the library would not start. A test that
// includes this links mikmod_alone (tools/mikmod_alone/).
#include "mikmod_alone/mikmod_alone.h"

namespace testmusic {

inline constexpr int kMikmodAloneRate = 44100;

inline bool open_mikmod_alone() {
  static const bool open =
      mikmod_alone::open({.rate = kMikmodAloneRate,
                          .mode = DMODE_SOFT_MUSIC | DMODE_INTERP | DMODE_STEREO | DMODE_16BITS,
                          .reverb = 0,
                          .music_volume = 128});
  return open;
}

}  // namespace testmusic
