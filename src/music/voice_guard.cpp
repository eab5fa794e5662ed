#include "music/voice_guard.h"

#include <array>

namespace music {
namespace {

constexpr int kVoices = 256;  // the driver's voice numbers are one byte

struct GuardedDriver {
  MDRIVER* driver = nullptr;
  void (*play)(UBYTE, SWORD, ULONG, ULONG, ULONG, ULONG, UWORD) = nullptr;
  void (*set_frequency)(UBYTE, ULONG) = nullptr;
};

// One driver is open at a time; each driver guarded keeps its entry, with its own functions.
std::array<GuardedDriver, 4> g_guarded{};
GuardedDriver* g_current = nullptr;
std::array<ULONG, kVoices> g_loop_frames{};  // of the sample each voice plays; 0: no loop
std::array<ULONG, kVoices> g_asked_hz{};     // what the player last asked for

ULONG limited(UBYTE voice, ULONG hz) {
  const ULONG limit = ULONG(voice_frequency_limit(g_loop_frames[voice], md_mixfreq));
  return limit && hz > limit ? limit : hz;
}

void guarded_set_frequency(UBYTE voice, ULONG hz) {
  g_asked_hz[voice] = hz;
  g_current->set_frequency(voice, limited(voice, hz));
}

void guarded_play(UBYTE voice, SWORD handle, ULONG start, ULONG size, ULONG loop_start, ULONG loop_end,
                  UWORD flags) {
  g_loop_frames[voice] = (flags & SF_LOOP) && loop_end > loop_start ? loop_end - loop_start : 0;
  g_current->play(voice, handle, start, size, loop_start, loop_end, flags);
  if (g_asked_hz[voice]) g_current->set_frequency(voice, limited(voice, g_asked_hz[voice]));
}

}  // namespace

unsigned long voice_frequency_limit(unsigned long loop_frames, unsigned mix_rate_hz) {
  if (loop_frames == 0 || mix_rate_hz == 0) return 0;
  // The step a sample of output is frequency / mix rate frames: at most the loop's length.
  const unsigned long long limit = static_cast<unsigned long long>(loop_frames) * mix_rate_hz;
  return limit > 0xFFFFFFFFull ? 0xFFFFFFFFul : static_cast<unsigned long>(limit);
}

void guard_voices(MDRIVER* driver) {
  if (!driver) return;
  GuardedDriver* entry = nullptr;
  for (GuardedDriver& g : g_guarded)
    if (g.driver == driver) entry = &g;
  for (GuardedDriver& g : g_guarded)
    if (!entry && !g.driver) entry = &g;
  if (!entry) return;
  // A driver's table may have been written afresh since (its card set up again): guard it again.
  if (entry->driver != driver || driver->VoicePlay != guarded_play) {
    entry->driver = driver;
    entry->play = driver->VoicePlay;
    entry->set_frequency = driver->VoiceSetFrequency;
    driver->VoicePlay = guarded_play;
    driver->VoiceSetFrequency = guarded_set_frequency;
  }
  g_current = entry;
  g_loop_frames.fill(0);
  g_asked_hz.fill(0);
}

}  // namespace music
