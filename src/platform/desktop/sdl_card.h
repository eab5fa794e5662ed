#pragma once
// The desktop's card that plays by itself: libmikmod's own SDL driver, mixing and ticking in
// SDL's audio thread.
#include "music/drivers.h"

namespace desktop {

music::SoundCard sdl_library_card();

}  // namespace desktop
