#pragma once
// The two output drivers the music layer registers with libmikmod, one for each card of the
// device menu. Both feed the library's software mixer (VC_*), so the library's tick runs inside
// the mixing, as it does on every software-mixing card.
//
// - The card that plays by itself: on the desktop libmikmod's own SDL driver (mixing and ticks in
//   SDL's audio thread); on the simulated PC our timer card, which mixes as virtual time passes,
//   from the card's timer handler, whatever the program is doing.
// - The software-mixed card: our ring driver. Each update mixes what the output ring has room
//   for and queues it to pc::audio_out(); it never waits.
#include <cstdint>

#include <mikmod.h>

#include "platform/pc.h"

namespace music::drivers {

// The library's list entries. Their function tables are filled by prepare() for the host.
MDRIVER* plays_by_itself();
MDRIVER* software_mixed();

// Makes the card that plays by itself the one for `kind`, and sizes the ring. Called before the
// library opens a card.
void prepare(pc::HostKind kind, uint32_t ring_bytes);

// Voices the mixer runs (md_sngchn), kept for the SDL card's stop.
void set_voice_count(int voices);

// Right after the library opened the card, and before it closes it, outside the library's
// lock: the SDL card starts and stops SDL's audio thread here (see drivers.cpp).
void after_init();
void before_exit();

// The SDL card mixes in another thread; the timer card and the ring run on ours.
bool mixes_in_another_thread();

uint32_t ring_underruns();
void reset_ring_underruns();

}  // namespace music::drivers
