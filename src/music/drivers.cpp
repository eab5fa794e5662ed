// The music layer's output drivers: the ring driver (the software-mixed card, both hosts), the
// timer card (the card that plays by itself on the simulated PC) and our entry for libmikmod's
// SDL driver (the card that plays by itself on the desktop).
#include "music/drivers.h"

#include <algorithm>
#include <vector>

namespace music::drivers {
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
// room for, in whole frames, and hands it to the card. Never waits for the card.
void ring_update() {
  if (!g_ring.playing || !g_ring.open) return;
  pc::AudioOut& out = pc::audio_out();
  const uint32_t queued = out.queued_bytes();
  if (g_ring.queued_once && queued == 0) ++g_ring.underruns;
  const uint32_t capacity = uint32_t(g_ring.mix.size());
  if (queued >= capacity) return;
  const uint32_t room = (capacity - queued) / kFrameBytes * kFrameBytes;
  if (room == 0) return;
  const ULONG got = VC_WriteBytes(g_ring.mix.data(), room);
  if (got < room) VC_SilenceBytes(g_ring.mix.data() + got, room - got);
  out.queue(g_ring.mix.data(), room);
  g_ring.queued_once = true;
}

MDRIVER g_software_mixed = {
    nullptr, "Ring", "quillmar ring driver: software mixing into the card's output ring", 0, 255,
    "ring", nullptr, nullptr, always_present,
    VC_SampleLoad, VC_SampleUnload, VC_SampleSpace, VC_SampleLength,
    ring_init, ring_exit, nullptr, VC_SetNumVoices, ring_play_start, ring_play_stop, ring_update, nullptr,
    VC_VoiceSetVolume, VC_VoiceGetVolume, VC_VoiceSetFrequency, VC_VoiceGetFrequency,
    VC_VoiceSetPanning, VC_VoiceGetPanning, VC_VoicePlay, VC_VoiceStop, VC_VoiceStopped,
    VC_VoiceGetPosition, VC_VoiceRealVolume};

// --- the timer card (simulated PC) ---------------------------------------------------------------

struct Timer {
  bool open = false;
  bool playing = false;
  uint32_t rate_hz = 44100;
  uint64_t open_us = 0;
  uint64_t frames_done = 0;  // frames of card time accounted for since open
  std::vector<SBYTE> chunk;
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
    const ULONG bytes = n * kFrameBytes;
    const ULONG got = VC_WriteBytes(g_timer.chunk.data(), bytes);
    if (got < bytes) VC_SilenceBytes(g_timer.chunk.data() + got, bytes - got);
    pc::audio_out().queue(g_timer.chunk.data(), bytes);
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
  g_timer.playing = true;
  return 0;
}

void timer_play_stop() {
  VC_PlayStop();
  g_timer.playing = false;
}

void nothing() {}

const MDRIVER kTimerCard = {
    nullptr, "Timer card", "quillmar timer card: mixes as time passes, from its timer interrupt", 0, 255,
    "timer", nullptr, nullptr, always_present,
    VC_SampleLoad, VC_SampleUnload, VC_SampleSpace, VC_SampleLength,
    timer_init, timer_exit, nullptr, VC_SetNumVoices, timer_play_start, timer_play_stop, nothing, nullptr,
    VC_VoiceSetVolume, VC_VoiceGetVolume, VC_VoiceSetFrequency, VC_VoiceGetFrequency,
    VC_VoiceSetPanning, VC_VoiceGetPanning, VC_VoicePlay, VC_VoiceStop, VC_VoiceStopped,
    VC_VoiceGetPosition, VC_VoiceRealVolume};

// --- libmikmod's SDL driver (desktop) -----------------------------------------------------------
// Its audio callback takes SDL's device lock and then the library's. Its own play start, stop and
// exit call SDL_PauseAudio and SDL_LockAudio, which take SDL's device lock, from inside the
// library's lock: the opposite order, which can deadlock. So every call into SDL's audio is made
// outside the library's lock: the card's audio thread is started right after the card opens
// (after_init) and runs until just before it closes (before_exit); in between, a start only
// restarts the mixer and a stop silences the voices (the callback then mixes silence, and its
// ticks find no song).

bool g_sdl_open = false;     // the SDL card is open (its mixer up)
bool g_sdl_running = false;  // SDL's audio thread unpaused
int g_voices = 0;

int sdl_init() {
  if (drv_sdl.Init()) {
    drv_sdl.Exit();  // a device it opened before the mixer failed; SDL's thread never ran
    return 1;
  }
  g_sdl_open = true;
  return 0;
}

// The mixer's start allocates its buffers afresh: those of the start before (the first made by
// after_init) are released first, or every song would leave them behind.
int sdl_play_start() {
  if (!g_sdl_open) return 1;
  VC_PlayStop();
  return VC_PlayStart();
}

void sdl_play_stop() {
  if (!g_sdl_open) return;
  for (int v = 0; v < g_voices; ++v) VC_VoiceStop(UBYTE(v));
}

void sdl_close() {
  if (!g_sdl_open) return;
  drv_sdl.Exit();  // SDL_CloseAudio and the mixer; SDL itself (its video included) stays up
  g_sdl_open = false;
  g_sdl_running = false;
}

MDRIVER g_plays_by_itself = kTimerCard;

void fill_plays_by_itself(pc::HostKind kind) {
  MDRIVER* const next = g_plays_by_itself.next;
  if (kind == pc::HostKind::desktop) {
    g_plays_by_itself = drv_sdl;
    g_plays_by_itself.Init = sdl_init;
    g_plays_by_itself.PlayStart = sdl_play_start;
    g_plays_by_itself.PlayStop = sdl_play_stop;
    g_plays_by_itself.Exit = sdl_close;
  } else {
    g_plays_by_itself = kTimerCard;
  }
  g_plays_by_itself.next = next;
}

}  // namespace

MDRIVER* plays_by_itself() { return &g_plays_by_itself; }
MDRIVER* software_mixed() { return &g_software_mixed; }

void prepare(pc::HostKind kind, uint32_t ring_bytes) {
  fill_plays_by_itself(kind);
  g_ring.capacity_bytes = std::max(ring_bytes, kFrameBytes);
}

void set_voice_count(int voices) { g_voices = voices; }

bool sdl_card_open() { return md_driver == &g_plays_by_itself && g_plays_by_itself.Exit == sdl_close && g_sdl_open; }

void after_init() {
  if (!sdl_card_open() || g_sdl_running) return;
  drv_sdl.PlayStart();  // the mixer's start, then SDL_PauseAudio(0)
  g_sdl_running = true;
}

void before_exit() {
  if (!sdl_card_open()) return;
  if (g_sdl_running) drv_sdl.PlayStop();  // SDL_PauseAudio(1): waits for a callback in progress
  sdl_close();
}

bool mixes_in_another_thread() { return md_driver == &g_plays_by_itself && g_plays_by_itself.Exit == sdl_close; }

uint32_t ring_underruns() { return g_ring.underruns; }
void reset_ring_underruns() { g_ring.underruns = 0; }

}  // namespace music::drivers
