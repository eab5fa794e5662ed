#pragma once
// The sound cards of the device menu as the music layer hands them to libmikmod. Every card feeds
// the library's software mixer (VC_*), so the library's tick runs inside the mixing, as it does
// on every software-mixing card.
//
// A host puts two cards in the machine (install_sound_cards); until it does, they are the two
// that work on any host through pc::audio_out():
// - the timer card, for the card that plays by itself: it mixes as time passes, from the output's
//   timer handler, whatever the program is doing;
// - the ring card, for the software-mixed card: each update mixes what the output ring has room
//   for and queues it; it never waits.
#include <cstdint>

#include <mikmod.h>

namespace music {

struct SoundCard {
  const MDRIVER* driver = nullptr;  // the library's function table for it
  // Right after the library opened the card, and just before it closes it, outside the
  // library's lock (a card with a thread of its own starts and stops it there).
  void (*after_open)() = nullptr;
  void (*before_close)() = nullptr;
  // It mixes, and so ticks, in a thread of its own: the interrupt mask takes the library's lock.
  bool mixes_in_another_thread = false;
  // The voices the mixer runs from now on (the library keeps the count to itself).
  void (*voices_set)(int voices) = nullptr;
};

SoundCard timer_card();
SoundCard ring_card();
void install_sound_cards(const SoundCard& plays_by_itself, const SoundCard& software_mixed);

namespace drivers {

// The library's list entries, one a role; they hold the installed cards' tables.
MDRIVER* plays_by_itself();
MDRIVER* software_mixed();

// Sizes the ring. Called before the library opens a card.
void prepare(uint32_t ring_bytes);

// The installed card whose table the library opened (md_driver), or nullptr.
const SoundCard* open_card();
// Tells the open card how many voices the mixer runs.
void set_voice_count(int voices);

uint32_t ring_underruns();
// Times since their play start that a card's writer lost the mixer's ticks (tick_writer.h).
uint32_t ticks_lost();
void reset_ring_underruns();

}  // namespace drivers
}  // namespace music
