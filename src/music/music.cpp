// The music layer over libmikmod 3.
//
// The library's facts this mapping rests on:
// - It numbers drivers from the first registered; the menu's numbers count from the one
//   registered last. register_driver() therefore only notes the roles, and sound_init() hands
//   them to the library newest first, so md_device is the menu's number as it stands.
// - MikMod_RegisterPlayer returns the library's own tick (Player_HandleTick); tick_handler
//   calls it as player_tick. The tick runs under the library's lock, which is not recursive, so
//   nothing here calls a Player_* function from the tick: it reads MODULE fields.
// - The mixer takes the module's tempo (md_bpm) inside the library's tick; set_tempo is the
//   library's own, and sound_settings.tempo records it.
// - Player_SetVolume is per module and overwritten by the song's global volume commands;
//   md_musicvolume (0..128) is global and scales every music voice when the tick sets it. The
//   tick writes it from player_volume, so a change is heard from the next tick.
// - With `loop` on, backward jumps play forever; player_init turns it off (and `wrap`). A few
//   constructs play for ever even so: the tick's guard (song_guard.h) ends those songs as at the
//   end of their order list, so every song ends with song_position == position_count.
//
// What the foreground reads (position, row, tempo, the end of the song) the tick publishes into
// atomics of ours, so that the desktop's card, which ticks in SDL's audio thread, shares plain
// whole values with the program and nothing more.
#include "music/music.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mikmod.h>

#include "music/drivers.h"
#include "music/module_checks.h"
#include "music/song_guard.h"
#include "music/tick_writer.h"
#include "music/voice_guard.h"
#include "platform/background_pump.h"
#include "platform/data_folder.h"
#include "platform/file_kind.h"
#include "platform/pc.h"

namespace music {

SoundSettings sound_settings;

namespace {

constexpr uint8_t kFullVolumePercent = 100;
constexpr uint8_t kLibraryFullVolume = 128;  // md_musicvolume's range is 0..128
constexpr int kMaxVoices = 64;               // what a module may ask of the mixer at load

// The one place where percent becomes the library's volume.
constexpr UBYTE library_volume(uint8_t percent) {
  return UBYTE(unsigned(percent > kFullVolumePercent ? kFullVolumePercent : percent) * kLibraryFullVolume /
               kFullVolumePercent);
}

// Registration, as the program calls it, and what has been handed to the library.
DriverRole g_roles[2] = {};
int g_role_count = 0;
bool g_loader_registered = false;
MikMod_player_t g_player_tick = nullptr;  // the library's own tick

bool g_open = false;
bool g_playing = false;
Module* g_current = nullptr;  // the module given to player_init
std::string g_load_error;

// Shared with the tick, which may run in another thread (the desktop's card 1).
std::atomic<MODULE*> g_tick_module{nullptr};  // set while playing
std::atomic<uint8_t> g_volume{kFullVolumePercent};
std::atomic<int16_t> g_position{0};
std::atomic<uint16_t> g_row{0};
std::atomic<uint8_t> g_tempo{125};
std::atomic<int32_t> g_logged_position{-1};  // the last row event, -1: none since player_init
std::atomic<int32_t> g_logged_row{-1};
std::atomic<bool> g_skip_asked{false};  // next or previous position asked, not yet seen by the tick
SongGuard g_guard;                      // the tick's alone (player_init resets it under the lock)

MDRIVER* driver_for(DriverRole role) {
  return role == DriverRole::plays_by_itself ? drivers::plays_by_itself() : drivers::software_mixed();
}

// Flags 1 and 2 are stereo and 16-bit output, as the settings ask. Interpolation is added on
// top of them, on both cards alike: the card that plays by itself interpolated in its own
// hardware, and libmikmod's mixer without it steps from sample to sample, filling the treble
// with images of every note (a metallic hiss on the high pads and leads).
UWORD mode_from_flags(uint16_t flags) {
  UWORD mode = DMODE_SOFT_MUSIC | DMODE_INTERP;
  if (flags & 1) mode |= DMODE_STEREO;
  if (flags & 2) mode |= DMODE_16BITS;
  return mode;
}

void lock() {
  if (g_open) MikMod_Lock();
}
void unlock() {
  if (g_open) MikMod_Unlock();
}

// The module as a freshly loaded one stands: position 0, row 0, its initial speed, tempo and
// global volume, the first row still to be fetched.
void rewind(MODULE* m) {
  m->sngpos = 0;
  m->patpos = 0;
  m->posjmp = 2;
  m->patbrk = 0;
  m->patdly = 0;
  m->patdly2 = 0;
  m->pat_repcrazy = 0;
  m->numrow = UWORD(-1);
  m->sngtime = 0;
  m->sngremainder = 0;
  m->sngspd = m->initspeed ? (m->initspeed < m->bpmlimit ? m->initspeed : m->bpmlimit) : 6;
  m->vbtick = m->sngspd;
  m->bpm = m->inittempo < m->bpmlimit ? m->bpmlimit : m->inittempo;
  m->volume = m->initvolume > 128 ? 128 : m->initvolume;
}

// The host's pump while the program's thread is held up inside a host call: the ring is fed as
// sound_update would feed it (the program makes no music call meanwhile).
void pump_in_background() {
  if (g_playing && md_driver == drivers::software_mixed()) MikMod_Update();
}

void mask_lock() { MikMod_Lock(); }
void mask_unlock() { MikMod_Unlock(); }

}  // namespace

// --- registration and the card ---------------------------------------------------------------

void register_loader() {
  if (g_loader_registered) return;  // the library would link the loader to itself
  g_loader_registered = true;
  MikMod_RegisterLoader(&load_xm);
}

void register_driver(DriverRole role) {
  for (int i = 0; i < g_role_count; ++i)
    if (g_roles[i] == role) return;
  g_roles[g_role_count++] = role;
}

void register_tick_handler() {
  const MikMod_player_t previous = MikMod_RegisterPlayer(tick_handler);
  if (previous != tick_handler) g_player_tick = previous;
}

bool sound_init() {
  if (g_open) return true;
  drivers::prepare(sound_settings.dma_buffer_size);
  for (int i = g_role_count - 1; i >= 0; --i) MikMod_RegisterDriver(driver_for(g_roles[i]));

  md_mixfreq = sound_settings.mixing_rate;
  md_mode = mode_from_flags(sound_settings.mode_flags);
  md_device = sound_settings.device;
  md_reverb = 0;
  md_musicvolume = library_volume(g_volume.load());
  if (MikMod_Init("") != 0) return false;
  guard_voices(md_driver);
  g_open = true;
  const SoundCard* card = drivers::open_card();
  if (card && card->after_open) card->after_open();
  drivers::reset_ring_underruns();
  if (card && card->mixes_in_another_thread) pc::set_mask_hooks(mask_lock, mask_unlock);
  pc::set_background_pump(pump_in_background);
  return true;
}

void sound_exit() {
  if (!g_open) return;
  play_stop();
  pc::set_mask_hooks(nullptr, nullptr);
  pc::set_background_pump(nullptr);
  if (const SoundCard* card = drivers::open_card(); card && card->before_close) card->before_close();
  MikMod_Exit();
  g_open = false;
}

// --- modules ------------------------------------------------------------------------------------

namespace {

// The library reads a module through this: a FILE of ours, read without the C library's lock
// (its own reader takes samples a byte at a time through a locked getc, a third of the intro
// module's loading time). Nothing else holds the file's bytes, so loading takes no more memory
// than the library's own copy of the samples. It notes a read that ran into the file's end: a
// module cut short fails with the library's reason for the part it was reading.
struct ModuleReader {
  MREADER core{};
  std::FILE* file = nullptr;
  bool hit_end = false;
};

ModuleReader& reader_of(MREADER* r) { return *reinterpret_cast<ModuleReader*>(r); }

BOOL reader_eof(MREADER* r) { return feof_unlocked(reader_of(r).file) != 0; }
BOOL reader_read(MREADER* r, void* to, size_t size) {
  ModuleReader& m = reader_of(r);
  const bool whole = fread_unlocked(to, size, 1, m.file) == 1 || size == 0;
  if (!whole) m.hit_end = true;
  return whole;
}
int reader_get(MREADER* r) {
  ModuleReader& m = reader_of(r);
  const int c = getc_unlocked(m.file);
  if (c == EOF) m.hit_end = true;
  return c;
}
int reader_seek(MREADER* r, long offset, int whence) {
  return std::fseek(reader_of(r).file, whence == SEEK_SET ? offset + r->iobase : offset, whence);
}
long reader_tell(MREADER* r) { return std::ftell(reader_of(r).file) - r->iobase; }

// What every XM file begins with. Nothing else reaches the library: it would first try its
// unpackers for packed Amiga files on it, which read past the input's end.
constexpr char kXmId[] = "Extended Module: ";
constexpr size_t kXmIdLength = sizeof kXmId - 1;

std::string size_text(uint64_t bytes) {
  char text[48];
  if (bytes >= 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1024.0 * 1024.0));
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

// The module in `path`, or nullptr with the reason in `error`.
MODULE* read_module(const char* path, std::string& error) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    error = std::string("cannot open the file (") + std::strerror(errno ? errno : EIO) + ")";
    return nullptr;
  }
  struct stat st {};
  const uint64_t size = ::fstat(fileno(f), &st) == 0 ? uint64_t(st.st_size) : 0;
  MODULE* handle = nullptr;
  char id[kXmIdLength] = {};
  const size_t id_got = std::fread(id, 1, sizeof id, f);
  if (std::ferror(f)) {
    error = std::string("cannot read the file (") + std::strerror(errno ? errno : EIO) + ")";
  } else if (size == 0 && id_got == 0) {
    error = "the file is empty";
  } else if (size > kMaxModuleBytes) {
    error = "the file is " + size_text(size) + ", more than the " + size_text(kMaxModuleBytes) +
            " a module of the disk may have";
  } else if (id_got < kXmIdLength || std::memcmp(id, kXmId, kXmIdLength) != 0) {
    error = id_got < kXmIdLength ? "the file is " + size_text(id_got) + " long, too short for an XM module"
                                 : "it is not an XM module (it does not begin with \"Extended Module: \")";
  } else {
    std::rewind(f);
    ModuleReader reader;
    reader.core.Seek = reader_seek;
    reader.core.Tell = reader_tell;
    reader.core.Read = reader_read;
    reader.core.Get = reader_get;
    reader.core.Eof = reader_eof;
    reader.file = f;
    MikMod_errno = 0;
    handle = Player_LoadGeneric(&reader.core, kMaxVoices, 0);
    if (!handle) {
      const int code = MikMod_errno;
      const long at = std::ftell(f);
      if (reader.hit_end)
        error = "the file ends too early, after " + size_text(uint64_t(at < 0 ? 0 : at)) + " (" +
                (code ? MikMod_strerror(code) : "cut short") + ")";
      else if (code)
        error = MikMod_strerror(code);
      else
        error = "the library refused it and gave no reason";
    }
  }
  std::fclose(f);
  return handle;
}

// The module's header and patterns, without its instruments and samples: what the song guard
// reads of a module to know the states its pattern loops can take. Read on their own, so loading
// never holds a second copy of the samples. A file cut short gives what it has; the guard then
// allows any loop of the patterns it cannot read.
std::vector<uint8_t> xm_header_and_patterns(const char* path) {
  std::vector<uint8_t> bytes;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return bytes;
  // Grows the copy to `end` bytes (or the file's end); false when the file is shorter.
  const auto have = [&](size_t end) {
    if (end > kMaxModuleBytes) return false;
    if (bytes.size() >= end) return true;
    const size_t from = bytes.size();
    bytes.resize(end);
    const size_t got = std::fread(bytes.data() + from, 1, end - from, f);
    bytes.resize(from + got);
    return bytes.size() >= end;
  };
  const auto le16 = [&](size_t at) { return size_t(bytes[at] | bytes[at + 1] << 8); };
  const auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
  constexpr size_t kHeaderSizeAt = 60, kPatternsAt = 70;
  if (have(kPatternsAt + 2)) {
    const size_t patterns = le16(kPatternsAt);
    size_t at = kHeaderSizeAt + le32(kHeaderSizeAt);
    for (size_t p = 0; p < patterns && have(at + 9); ++p) at += le32(at) + le16(at + 7);
    have(at);
  }
  std::fclose(f);
  return bytes;
}

}  // namespace

Module* load_module(const char* file_name) {
  if (!g_open) {
    g_load_error = "the sound card is not open";
    pc::log_event("module_load", {{"file", file_name ? file_name : ""}, {"ok", false}});
    return nullptr;
  }
  if (!file_name) {
    g_load_error = "no file name";
    return nullptr;
  }
  const std::string path = pc::data_file(file_name);
  MODULE* handle = nullptr;
  if (const char* what = pc::not_a_regular_file(path.c_str()))
    g_load_error = std::string("it is ") + what + ", not a file";
  else
    handle = read_module(path.c_str(), g_load_error);
  pc::log_event("module_load", {{"file", file_name}, {"ok", handle != nullptr}});
  if (!handle) return nullptr;
  const std::vector<uint8_t> head = xm_header_and_patterns(path.c_str());
  LoopLimits loop_limits = loop_limits_of_xm(head.data(), head.size());
  int fixes = 0;
  const std::string refused = check_module(handle, fixes);
  if (!refused.empty()) {
    Player_Free(handle);
    g_load_error = refused;
    pc::log_event("module_refused", {{"file", file_name}, {"reason", refused.c_str()}});
    return nullptr;
  }
  if (fixes) pc::log_event("module_clamped", {{"file", file_name}, {"fields", fixes}});
  drivers::set_voice_count(handle->numvoices);
  Module* m = new Module;
  m->handle = handle;
  m->channel_count = handle->numchn;
  m->position_count = handle->numpos;
  m->loop_limits = std::move(loop_limits);
  return m;
}

const std::string& load_error() { return g_load_error; }
const char* sound_error() { return MikMod_strerror(MikMod_errno); }

void player_init(Module* module) {
  if (!module || !module->handle) return;
  MODULE* m = module->handle;
  lock();
  m->loop = 0;
  m->wrap = 0;
  m->fadeout = 0;
  rewind(m);
  g_guard.reset(&module->loop_limits);
  g_skip_asked.store(false);
  unlock();
  g_current = module;
  g_position.store(0);
  g_row.store(0);
  g_tempo.store(uint8_t(m->bpm));
  g_logged_position.store(-1);
  g_logged_row.store(-1);
}

void set_channel_count(uint8_t count) { sound_settings.channel_count = count; }

void play_start() {
  if (!g_open || g_playing || !g_current) return;
  MODULE* m = g_current->handle;
  const int voices = sound_settings.channel_count ? sound_settings.channel_count : m->numchn;
  if (voices != m->numvoices || voices != int(m->numchn)) {
    // the mixer's voices (md_sngchn) are what Player_Start plays through
    if (MikMod_SetNumVoices(voices, 0) == 0) drivers::set_voice_count(voices);
  }
  g_tick_module.store(m);
  g_playing = true;
  Player_Start(m);
  pc::log_event("play_start");
}

void play_stop() {
  if (!g_playing) return;
  Player_Stop();  // the library's lock: a tick in progress ends first
  g_tick_module.store(nullptr);
  g_playing = false;
  pc::log_event("play_stop");
}

void sound_update() {
  const SoundCard* card = drivers::open_card();
  if (!g_playing || (card && card->mixes_in_another_thread)) return;
  if (md_driver == drivers::software_mixed()) MikMod_Update();
}

void free_module(Module* module) {
  if (!module) return;
  if (module == g_current) {
    play_stop();
    g_current = nullptr;
  }
  if (module->handle) Player_Free(module->handle);
  delete module;
}

// --- the player -------------------------------------------------------------------------------

bool player_finished() {
  return g_current && g_position.load(std::memory_order_relaxed) >= int(g_current->position_count);
}

// The skip is taken at the first tick after the call (the library holds ticks off meanwhile); the
// guard hears of it from a tick at or after that one, so what it forgets includes the skip.
void next_position() {
  if (!g_playing) return;
  Player_NextPosition();
  g_skip_asked.store(true);
}

void previous_position() {
  if (!g_playing) return;
  Player_PrevPosition();
  g_skip_asked.store(true);
}

int16_t song_position() { return g_position.load(std::memory_order_relaxed); }
uint16_t pattern_row() { return g_row.load(std::memory_order_relaxed); }
uint8_t player_tempo() { return g_tempo.load(std::memory_order_relaxed); }

void set_player_volume(uint8_t percent) {
  if (percent > kFullVolumePercent) percent = kFullVolumePercent;
  g_volume.store(percent, std::memory_order_relaxed);
  pc::log_event("volume", {{"value", unsigned(percent)}});
}

uint8_t player_volume() { return g_volume.load(std::memory_order_relaxed); }

// The driver's tick, under the library's lock: the player's volume to the voices, the player's
// step, then the readings handed to the program and the tempo handed to the mixer's clock.
void tick_handler() {
  MODULE* m = g_tick_module.load(std::memory_order_acquire);
  if (m) md_musicvolume = library_volume(g_volume.load(std::memory_order_relaxed));
  if (g_player_tick) g_player_tick();
  note_tick(m);  // where the mixer's ticks fall, for the cards' writers
  if (!m) return;
  int16_t position = m->sngpos;
  const uint16_t row = m->patpos;
  if (g_skip_asked.exchange(false, std::memory_order_relaxed)) g_guard.forget();
  PlayerState state;
  state.position = position;
  state.row = row;
  state.pattern = position >= 0 && position < m->numpos ? m->positions[position] : 0;
  state.row_start = m->vbtick == 0;
  state.break_row = m->patbrk;
  state.jump = m->posjmp;
  state.looped_to_start = m->pat_repcrazy;
  state.delay = m->patdly;
  state.delay_count = m->patdly2;
  state.speed = m->sngspd;
  state.tempo = m->bpm;
  if (const char* why = g_guard.after_tick(state, m->numpos)) {
    // The song ends here, as at the end of its order list: the library's tick plays no more of it.
    m->sngpos = SWORD(m->numpos);
    position = m->sngpos;
    pc::log_event("song_cut", {{"reason", why}});
  }
  g_position.store(position, std::memory_order_relaxed);
  g_row.store(row, std::memory_order_relaxed);
  g_tempo.store(uint8_t(m->bpm), std::memory_order_relaxed);
  sound_settings.tempo = uint8_t(m->bpm);  // set_tempo: the mixer read md_bpm in the tick itself
  if (position != g_logged_position.load(std::memory_order_relaxed) ||
      row != g_logged_row.load(std::memory_order_relaxed)) {
    g_logged_position.store(position, std::memory_order_relaxed);
    g_logged_row.store(row, std::memory_order_relaxed);
    pc::log_event("row", {{"position", int(position)}, {"row", unsigned(row)}});
  }
}

uint32_t ring_underruns() { return drivers::ring_underruns(); }

}  // namespace music
