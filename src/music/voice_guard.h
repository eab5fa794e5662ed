#pragma once
// The library's mixer moves through a looping sample by a whole step a sample of output and
// wraps at the loop's end by one loop length: a step longer than the loop (a note pitched far
// above the sample's own, whatever its period) carries it past the loop and then outside the
// sample. The guard sits between the player and the open driver and keeps every looping
// voice's step within its loop; what a fair module plays is unchanged.
#include <mikmod.h>

namespace music {

// Puts the guard into `driver` (the driver the library opened); once per driver.
void guard_voices(MDRIVER* driver);

// The highest frequency in Hz a voice may play at whose loop is `loop_frames` long, at
// `mix_rate_hz`; 0 for no loop (no limit).
unsigned long voice_frequency_limit(unsigned long loop_frames, unsigned mix_rate_hz);

}  // namespace music
