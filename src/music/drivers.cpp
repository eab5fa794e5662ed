// The music layer's own cards, over pc::audio_out(): the ring driver (card 2 on every host) and
// the timer card (card 1 of the simulated PC and of the web page; the desktop's card 1 is
// libmikmod's SDL driver); and the two list entries that hold the installed cards.
#include "music/drivers.h"

#include <algorithm>
#include <vector>

#include "music/tick_writer.h"
#include "platform/pc.h"

namespace music {
namespace drivers {
namespace {

constexpr uint32_t kFrameBytes = 4;  // the card takes 16-bit stereo frames
constexpr uint32_t kTimerChunkFrames = 4096;

// What every one of our cards asks of the mixer: 16-bit stereo, mixed in software.
void card_mode() {
  md_mode = UWORD((md_mode | DMODE_SOFT_MUSIC | DMODE_16BITS | DMODE_STEREO) & ~DMODE_FLOAT);
}

BOOL always_present() { return 1; }

// --- the ring driver -------------------------------------------------------------------------

struct Ring {
  uint32_t capacity_bytes = 20000;
  std::vector<SBYTE> mix;  // one ring's worth, allocated when the card opens
  bool open = false;
  bool playing = false;
  bool queued_once = false;  // since play start: an empty ring after that is an underrun
  uint32_t underruns = 0;
  TickWriter writer;
} g_ring;

int ring_init() {
  if (!pc::audio_out().open(md_mixfreq)) {
    MikMod_errno = MMERR_OPENING_AUDIO;
    return 1;
  }
  g_ring.open = true;
  pc::audio_out().set_timer_handler(nullptr, nullptr);
  card_mode();
  if (VC_Init()) return 1;
  const uint32_t usable = g_ring.capacity_bytes / kFrameBytes * kFrameBytes;
  g_ring.mix.assign(usable, 0);
  g_ring.playing = false;
  return 0;
}

void ring_exit() {
  VC_Exit();
  if (g_ring.open) pc::audio_out().close();
  g_ring.open = false;
  g_ring.playing = false;
}

int ring_play_start() {
  if (VC_PlayStart()) return 1;
  g_ring.writer.start(md_mixfreq);
  g_ring.playing = true;
  g_ring.queued_once = false;
  return 0;
}

// The card stops at once: what the ring holds and has not played yet is dropped, not heard after
// the stop.
void ring_play_stop() {
  VC_PlayStop();
  g_ring.playing = false;
  if (g_ring.open) pc::audio_out().discard_queued();
}

// Inside MikMod_Update, under the library's lock: mixes (and so ticks) exactly what the ring has
// room for, in whole frames, and hands it to the card. Never waits for the card. The writer keeps
// the mixer's volume ramps whole, whatever room the ring has.
void ring_update() {
  if (!g_ring.playing || !g_ring.open) return;
  pc::AudioOut& out = pc::audio_out();
  const uint32_t queued = out.queued_bytes();
  if (g_ring.queued_once && queued == 0) ++g_ring.underruns;
  const uint32_t capacity = uint32_t(g_ring.mix.size());
  if (queued >= capacity) return;
  const uint32_t room = (capacity - queued) / kFrameBytes * kFrameBytes;
  if (room == 0) return;
  g_ring.writer.fill(g_ring.mix.data(), room / kFrameBytes);
  out.queue(g_ring.mix.data(), room);
  g_ring.queued_once = true;
}

// clang-format off
MDRIVER g_software_mixed = {
    nullptr, "Ring", "quillmar ring driver: software mixing into the card's output ring", 0, 255,
    "ring", nullptr, nullptr, always_present,
    VC_SampleLoad, VC_SampleUnload, VC_SampleSpace, VC_SampleLength,
    ring_init, ring_exit, nullptr, VC_SetNumVoices, ring_play_start, ring_play_stop, ring_update, nullptr,
    VC_VoiceSetVolume, VC_VoiceGetVolume, VC_VoiceSetFrequency, VC_VoiceGetFrequency,
    VC_VoiceSetPanning, VC_VoiceGetPanning, VC_VoicePlay, VC_VoiceStop, VC_VoiceStopped,
    VC_VoiceGetPosition, VC_VoiceRealVolume};
// clang-format on

// --- the timer card (card 1 of the simulated PC and of the web page) -----------------------------

struct Timer {
  bool open = false;
  bool playing = false;
  uint32_t rate_hz = 44100;
  uint64_t open_us = 0;
  uint64_t frames_done = 0;  // frames of card time accounted for since open
  std::vector<SBYTE> chunk;
  TickWriter writer;
} g_timer;

// The card's timer interrupt: the time since the last call is mixed now, ticks and all, and
// queued, so the card never waits and never runs ahead of time. While the card is stopped the
// time passes in silence. A call held off by the interrupt mask catches up the whole gap.
void timer_tick(void*, uint64_t now_us) {
  if (!g_timer.open || now_us < g_timer.open_us) return;
  const uint64_t due = (now_us - g_timer.open_us) * g_timer.rate_hz / 1000000;
  if (due <= g_timer.frames_done) return;
  uint64_t frames = due - g_timer.frames_done;
  g_timer.frames_done = due;
  if (!g_timer.playing) return;
  MikMod_Lock();
  while (frames > 0) {
    const uint32_t n = uint32_t(std::min<uint64_t>(frames, kTimerChunkFrames));
    g_timer.writer.fill(g_timer.chunk.data(), n);
    pc::audio_out().queue(g_timer.chunk.data(), n * kFrameBytes);
    frames -= n;
  }
  MikMod_Unlock();
}

int timer_init() {
  if (!pc::audio_out().open(md_mixfreq)) {
    MikMod_errno = MMERR_OPENING_AUDIO;
    return 1;
  }
  g_timer.open = true;
  g_timer.rate_hz = md_mixfreq;
  card_mode();
  if (VC_Init()) return 1;
  g_timer.chunk.assign(size_t(kTimerChunkFrames) * kFrameBytes, 0);
  g_timer.open_us = pc::time_us();
  g_timer.frames_done = 0;
  g_timer.playing = false;
  pc::audio_out().set_timer_handler(timer_tick, nullptr);
  return 0;
}

void timer_exit() {
  if (g_timer.open) pc::audio_out().set_timer_handler(nullptr, nullptr);
  VC_Exit();
  if (g_timer.open) pc::audio_out().close();
  g_timer.open = false;
  g_timer.playing = false;
}

int timer_play_start() {
  if (VC_PlayStart()) return 1;
  g_timer.writer.start(g_timer.rate_hz);
  g_timer.playing = true;
  return 0;
}

void timer_play_stop() {
  VC_PlayStop();
  g_timer.playing = false;
}

void nothing() {}

// clang-format off
const MDRIVER kTimerCard = {
    nullptr, "Timer card", "quillmar timer card: mixes as time passes, from its timer interrupt", 0, 255,
    "timer", nullptr, nullptr, always_present,
    VC_SampleLoad, VC_SampleUnload, VC_SampleSpace, VC_SampleLength,
    timer_init, timer_exit, nullptr, VC_SetNumVoices, timer_play_start, timer_play_stop, nothing, nullptr,
    VC_VoiceSetVolume, VC_VoiceGetVolume, VC_VoiceSetFrequency, VC_VoiceGetFrequency,
    VC_VoiceSetPanning, VC_VoiceGetPanning, VC_VoicePlay, VC_VoiceStop, VC_VoiceStopped,
    VC_VoiceGetPosition, VC_VoiceRealVolume};
// clang-format on

// --- the installed cards ---------------------------------------------------------------------------

SoundCard g_cards[2] = {{&kTimerCard}, {&g_software_mixed}};
// The library keeps the entries it was given in a list of its own (their `next`), so each role
// has one entry for good, filled with the table of the card installed for it.
MDRIVER g_entries[2] = {kTimerCard, g_software_mixed};

void fill_entry(int role) {
  MDRIVER* const next = g_entries[role].next;
  g_entries[role] = *g_cards[role].driver;
  g_entries[role].next = next;
}

}  // namespace

MDRIVER* plays_by_itself() { return &g_entries[0]; }
MDRIVER* software_mixed() { return &g_entries[1]; }

void prepare(uint32_t ring_bytes) {
  fill_entry(0);
  fill_entry(1);
  g_ring.capacity_bytes = std::max(ring_bytes, kFrameBytes);
}

const SoundCard* open_card() {
  for (int role = 0; role < 2; ++role)
    if (md_driver == &g_entries[role]) return &g_cards[role];
  return nullptr;
}

void set_voice_count(int voices) {
  for (const SoundCard& card : g_cards)
    if (card.voices_set) card.voices_set(voices);
}

uint32_t ring_underruns() { return g_ring.underruns; }
uint32_t ticks_lost() { return g_ring.writer.lost() + g_timer.writer.lost(); }
void reset_ring_underruns() { g_ring.underruns = 0; }

}  // namespace drivers

SoundCard timer_card() { return {&drivers::kTimerCard}; }
SoundCard ring_card() { return {&drivers::g_software_mixed}; }

void install_sound_cards(const SoundCard& plays_by_itself, const SoundCard& software_mixed) {
  drivers::g_cards[0] = plays_by_itself;
  drivers::g_cards[1] = software_mixed;
}

}  // namespace music
