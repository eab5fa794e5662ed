#pragma once
// libmikmod's mixer ramps a large volume change over the first 64 frames of a tick, but it starts
// every write from the voices' present volume: a write that ends inside those 64 frames leaves the
// rest of the ramp as a step, a click. A TickWriter hands the mixer only writes that end on a tick
// boundary or past the ramp, whatever pieces its card asks for; the few frames it mixes beyond a
// piece wait in the writer for the next one. The ticks run in the same pieces as before, and where
// no ramp was cut the sound is the same, byte for byte.
//
// It knows where the mixer's ticks fall from the tick handler, which tells it each tick's tempo
// (note_tick) as the mixer takes it.
#include <cstdint>
#include <vector>

#include <mikmod.h>

namespace music {

// Called from the tick handler right after the library's tick: the tempo the mixer times the
// tick just begun with. Cheap; any thread, under the library's lock.
void note_tick(const MODULE* m);

class TickWriter {
 public:
  // The mixer has just been started (VC_PlayStart): it stands at a tick boundary.
  void start(uint32_t mix_rate_hz);
  // Fills `frames` frames of 16-bit stereo, mixed by the library.
  void fill(SBYTE* out, uint32_t frames);
  // Times the writer lost the mixer's ticks (a tick fired where it was not expected) since
  // start; from then on it writes the pieces as asked until the next start.
  uint32_t lost() const { return lost_; }

  static constexpr uint32_t kRampFrames = 64;  // the mixer's ramp (virtch's CLICK_BUFFER)

 private:
  void write(SBYTE* out, uint32_t frames);

  uint32_t rate_hz_ = 44100;
  bool synced_ = false;
  bool at_boundary_ = true;   // the next mixed frame begins a tick
  uint32_t tick_frames_ = 0;  // the current tick's length, and how far into it the mixer is
  uint32_t tick_done_ = 0;
  std::vector<SBYTE> spill_;  // frames mixed past the last piece, for the next one
  uint32_t spill_at_ = 0, spill_end_ = 0;
  uint32_t lost_ = 0;
};

}  // namespace music
