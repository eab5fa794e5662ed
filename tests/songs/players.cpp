/*
 * Loads tracker modules into libmikmod, libopenmpt and libxmp and returns what each makes of them:
 * counts and lengths, or the whole mix with the time each row was reached. The libmikmod paths
 * share that library's single global player, so each opens it first, loads a module, renders while
 * Player_Active() holds and then stops and frees the module before returning. solo_module rewrites
 * module bytes in memory, so its result can go to either renderer just as a file from read_bytes
 * can. Samples are interleaved 16-bit stereo at 44,100 Hz throughout, so a frame is two values or
 * four bytes, and measure and write_wav rely on that layout.
 */
#include "players.h"

#include <libopenmpt/libopenmpt.h>
#include <mikmod.h>
#include <xmp.h>

#include "common/mikmod_alone.h"
#include "music/tick_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace songs {
namespace {

constexpr int kRate = 44100;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// On failure `loaded` stays false and `error` holds libmikmod's message. The song is rendered in
// tiny chunks and the player's position is looked at between them.
MikmodRun play_mikmod(const std::string& path) {
  MikmodRun run;
  if (!testmusic::open_mikmod_alone()) {
    run.error = MikMod_strerror(MikMod_errno);
    return run;
  }
  // Cleared first, so that a message read after a failed load is not left over from an earlier
  // call.
  MikMod_errno = 0;
  MODULE* m = Player_Load(path.c_str(), 64, 0);
  if (!m) {
    run.error = MikMod_strerror(MikMod_errno);
    return run;
  }
  run.loaded = true;
  run.channels = m->numchn;
  run.positions = m->numpos;
  mikmod_alone::play_once(m);
  constexpr size_t kChunk = 64;  // frames: 1.5 ms, fine enough to time every row
  std::vector<int16_t> buf(kChunk * 2);
  size_t frames = 0;
  int last_pos = -1, last_row = -1;
  // Ten minutes of frames, so that a song which never ends still lets the loop finish.
  const size_t limit = size_t(kRate) * 600;
  while (Player_Active() && frames < limit) {
    // Looked at before each write, so a row is timed at the end of the chunk that reached it, up
    // to 64 frames late. A row is added at every change, so one that is played again appears
    // again; callers wanting the first time must keep the earliest.
    if (m->sngpos != last_pos || m->patpos != last_row) {
      last_pos = m->sngpos, last_row = m->patpos;
      run.rows.push_back({{last_pos, last_row}, double(frames) / kRate});
    }
    VC_WriteBytes(reinterpret_cast<SBYTE*>(buf.data()), ULONG(buf.size() * sizeof(int16_t)));
    run.stereo.insert(run.stereo.end(), buf.begin(), buf.end());
    frames += kChunk;
  }
  run.seconds = double(frames) / kRate;
  mikmod_alone::stop_and_free(m);
  return run;
}

PlayerInfo probe_openmpt(const std::string& path) {
  PlayerInfo info;
  const std::vector<char> data = read_file(path);
  // It captures nothing, so it converts to the plain function pointer the C library takes; `info`
  // reaches it through the user pointer and must outlive the module, which is destroyed before the
  // return.
  auto log = [](const char* message, void* user) {
    auto* i = static_cast<PlayerInfo*>(user);
    ++i->messages;
    i->log += std::string(message) + "\n";
  };
  int error = 0;
  const char* error_message = nullptr;
  openmpt_module* mod = openmpt_module_create_from_memory2(data.data(), data.size(), log, &info, nullptr,
                                                           nullptr, &error, &error_message, nullptr);
  if (error_message) openmpt_free_string(error_message);
  if (!mod) return info;
  info.loaded = true;
  info.channels = openmpt_module_get_num_channels(mod);
  info.orders = openmpt_module_get_num_orders(mod);
  info.seconds = openmpt_module_get_duration_seconds(mod);
  openmpt_module_destroy(mod);
  return info;
}

PlayerInfo probe_xmp(const std::string& path) {
  PlayerInfo info;
  xmp_context ctx = xmp_create_context();
  if (xmp_load_module(ctx, const_cast<char*>(path.c_str())) == 0) {
    info.loaded = true;
    xmp_module_info mi;
    xmp_get_module_info(ctx, &mi);
    info.channels = mi.mod->chn;
    info.orders = mi.mod->len;
    // The total time is read from the frame info, which needs a started player; libxmp gives it in
    // milliseconds.
    xmp_start_player(ctx, kRate, 0);
    xmp_frame_info fi;
    xmp_get_frame_info(ctx, &fi);
    info.seconds = fi.total_time / 1000.0;
    xmp_end_player(ctx);
    xmp_release_module(ctx);
  }
  xmp_free_context(ctx);
  return info;
}

// `to_frame` is cut to the length of the mix, and an empty range returns the defaults (-200 dB, no
// silence).
Levels measure(const std::vector<int16_t>& stereo, size_t from_frame, size_t to_frame) {
  Levels l;
  const size_t frames = std::min(stereo.size() / 2, to_frame);
  if (from_frame >= frames) return l;
  int peak = 0;
  double sum = 0;
  size_t quiet = 0, longest = 0;
  // 32768 * 10^(-60/20) is 32.8, so magnitudes up to 32 count as silent, and only when both
  // channels are that low.
  const int threshold = 33;  // -60 dBFS
  for (size_t f = from_frame; f < frames; ++f) {
    // Widened to int before abs, since 32768, the magnitude of the lowest sample, does not fit in
    // 16 bits.
    const int a = std::abs(int(stereo[2 * f])), b = std::abs(int(stereo[2 * f + 1]));
    peak = std::max({peak, a, b});
    sum += double(stereo[2 * f]) * stereo[2 * f] + double(stereo[2 * f + 1]) * stereo[2 * f + 1];
    if (std::max(a, b) < threshold)
      longest = std::max(longest, ++quiet);
    else
      quiet = 0;
  }
  // The floor of 1 keeps log10 away from zero: pure digital silence reads about -90.3 dB here and
  // in the RMS.
  l.peak_dbfs = 20 * std::log10(std::max(peak, 1) / 32768.0);
  l.rms_db = 10 * std::log10(std::max(sum / double(2 * (frames - from_frame)), 1.0) / (32768.0 * 32768.0));
  l.longest_silence_seconds = double(longest) / kRate;
  // `quiet` still holds the run that was open when the loop ended, which is the silence at the end
  // of the range.
  l.silence_before_end_seconds = double(quiet) / kRate;
  return l;
}

std::vector<char> read_bytes(const std::string& path) { return read_file(path); }

// Unpacks each pattern cell by cell, blanks the other channels and packs it again with a new size;
// the header before the patterns and everything after them are copied unchanged. Input under 80
// bytes comes back as it is.
std::vector<char> solo_module(const std::vector<char>& xm, int channel) {
  // Little-endian read that gives 0 past the end of the data.
  auto u16 = [&](size_t at) {
    return at + 2 <= xm.size() ? unsigned(uint8_t(xm[at])) | unsigned(uint8_t(xm[at + 1])) << 8 : 0u;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (xm.size() < 80) return xm;
  const unsigned channels = u16(68), patterns = u16(70);
  // libmikmod takes up a new tempo only while some voice plays: one other channel holds a
  // silent note (volume 0) on every row, so the soloed one keeps the song's time when it rests
  const int keeper = channel == 0 ? 1 : 0;
  std::vector<char> out(xm.begin(), xm.begin() + long(std::min<size_t>(xm.size(), 60 + u32(60))));
  size_t at = out.size();
  for (unsigned p = 0; p < patterns && at + 9 <= xm.size(); ++p) {
    const size_t header = u32(at), packed = u16(at + 7);
    const size_t data = at + header, end = std::min(xm.size(), data + packed);
    std::vector<char> cells;
    size_t i = data;
    for (unsigned cell = 0; i < end; ++cell) {
      uint8_t f[5] = {};  // note, instrument, volume, effect, parameter
      const uint8_t lead = uint8_t(xm[i]);
      // With the high bit set, the low five bits say which fields follow; otherwise this byte is
      // already the note and all five fields follow, so it is not skipped.
      if (lead & 0x80) {
        ++i;
        for (int k = 0; k < 5; ++k)
          if (lead & (1 << k)) f[k] = i < end ? uint8_t(xm[i++]) : 0;
      } else {
        for (int k = 0; k < 5; ++k) f[k] = i < end ? uint8_t(xm[i++]) : 0;
      }
      // Cells are stored row by row, so the remainder by the channel count is the cell's channel.
      if (int(cell % channels) != channel) {
        const bool steers = f[3] == 0xB || f[3] == 0xD || f[3] == 0xF || f[3] == 0x10 || f[3] == 0x11 ||
                            (f[3] == 0xE && ((f[4] >> 4) == 0x6 || (f[4] >> 4) == 0xE));
        f[0] = f[1] = f[2] = 0;
        if (!steers) f[3] = f[4] = 0;
        // Set after the blanking, so the keeper's own steering effect survives beside the silent
        // note. Without an effect the cell packs to 87 31 01 10.
        if (int(cell % channels) == keeper) f[0] = 49, f[1] = 1, f[2] = 0x10;
      }
      // Zero fields are left out, so a blank cell is the single byte 80 but still holds its place
      // in the row.
      uint8_t flags = 0x80;
      for (int k = 0; k < 5; ++k)
        if (f[k]) flags |= uint8_t(1 << k);
      cells.push_back(char(flags));
      for (int k = 0; k < 5; ++k)
        if (f[k]) cells.push_back(char(f[k]));
    }
    out.insert(out.end(), xm.begin() + long(at), xm.begin() + long(at + header));
    // The packed size is the last field of the 9-byte pattern header just copied; it is filled in
    // again because the new cells rarely take the same room.
    const size_t size_at = out.size() - 2;
    if (packed == 0) cells.clear();
    out[size_at] = char(cells.size() & 0xFF), out[size_at + 1] = char(cells.size() >> 8);
    out.insert(out.end(), cells.begin(), cells.end());
    // Moves on by the old packed size, since `at` walks the source and not the output.
    at = end;
  }
  out.insert(out.end(), xm.begin() + long(std::min(at, xm.size())), xm.end());
  return out;
}

// -1 and not 0 marks a missing row, because 0 is when the first row starts.
double Render::at(int entry, int row) const {
  auto it = rows.find({entry, row});
  return it == rows.end() ? -1 : it->second;
}

namespace {
constexpr size_t kTimingChunk = 32;  // frames between looks at the player's row: 0.7 ms
}

Render render_mikmod(const std::vector<char>& xm) {
  Render out;
  if (!testmusic::open_mikmod_alone()) return out;
  MODULE* m = mikmod_alone::play_once(Player_LoadMem(xm.data(), int(xm.size()), 64, 0));
  if (!m) return out;
  // One write a tick, from its start: libmikmod ramps a volume change over the first 64 frames
  // of a write and drops what is left of the ramp at the next one, so writes that cut into a
  // tick's start would add clicks of their own. The tick's length is libmikmod's own figure
  // (a tempo change is taken up a tick late); the row each tick plays is known right after it.
  std::vector<int16_t> buf;
  // Counted in samples, two a frame, so this is ten minutes as in play_mikmod.
  const size_t limit = size_t(kRate) * 600 * 2;
  while (Player_Active() && out.stereo.size() < limit) {
    // A tick lasts 2.5 / bpm seconds: at 125 bpm, 44100 * 125 / (125 * 50) = 882 frames, or 20 ms.
    // It is worked out anew before each write, so tempo changes are followed.
    const size_t frames = size_t(kRate) * 125 / (size_t(std::max<UWORD>(m->bpm, 32)) * 50);
    const double now = double(out.stereo.size() / 2) / kRate;
    buf.resize(frames * 2);
    VC_WriteBytes(reinterpret_cast<SBYTE*>(buf.data()), ULONG(buf.size() * sizeof(int16_t)));
    // The write has just run the tick, so the position is the one now playing, while `now` is the
    // tick's start. emplace keeps the first time when a row spans several ticks or comes round
    // again.
    out.rows.emplace(std::pair{int(m->sngpos), int(m->patpos)}, now);
    out.stereo.insert(out.stereo.end(), buf.begin(), buf.end());
  }
  mikmod_alone::stop_and_free(m);
  return out;
}

Render render_openmpt(const std::vector<char>& xm) {
  Render out;
  int error = 0;
  openmpt_module* mod = openmpt_module_create_from_memory2(xm.data(), xm.size(), nullptr, nullptr, nullptr,
                                                           nullptr, &error, nullptr, nullptr);
  if (!mod) return out;
  std::vector<int16_t> buf(kTimingChunk * 2);
  const size_t limit = size_t(kRate) * 600 * 2;
  while (out.stereo.size() < limit) {
    const double now = double(out.stereo.size() / 2) / kRate;
    const size_t n = openmpt_module_read_interleaved_stereo(mod, kRate, kTimingChunk, buf.data());
    if (n == 0) break;
    // a row the player reached within this chunk is timed at its end, as libmikmod's are
    out.rows.emplace(std::pair{openmpt_module_get_current_order(mod), openmpt_module_get_current_row(mod)},
                     now + double(n) / kRate);
    // The last read may be short, so only the `n` frames it filled are kept.
    out.stereo.insert(out.stereo.end(), buf.begin(), buf.begin() + long(2 * n));
  }
  openmpt_module_destroy(mod);
  return out;
}

// Writes the 44-byte PCM header and then the samples. Numbers go out in memory order, so the
// machine must be little-endian, as WAV is.
void write_wav(const std::string& path, const std::vector<int16_t>& stereo) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = uint32_t(stereo.size() * 2);
  // The RIFF size leaves out its own first 8 bytes, hence 36 and not 44 on top of the data.
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(2), u32(kRate);
  u32(kRate * 4), u16(4), u16(16), out.write("data", 4), u32(bytes);
  out.write(reinterpret_cast<const char*>(stereo.data()), std::streamsize(bytes));
}

namespace {

// libmikmod's tick callback takes no arguments, so the module being rendered and the library's own
// handler are passed to it through these two.
MODULE* g_ring_module = nullptr;
MikMod_player_t g_library_tick = nullptr;

// As the disk's tick handler: the library's tick, then the tempo for the card's writer.
void tick_for_the_writer() {
  if (g_library_tick) g_library_tick();
  music::note_tick(g_ring_module);
}

}  // namespace

std::vector<int16_t> render_mikmod_ring_pieces(const std::vector<char>& xm, RingWrites how) {
  std::vector<int16_t> out;
  if (!testmusic::open_mikmod_alone()) return out;
  // Registered once only: a second call would return this same handler as the previous one, and it
  // would then call itself without end.
  if (!g_library_tick) g_library_tick = MikMod_RegisterPlayer(tick_for_the_writer);
  MODULE* m = Player_LoadMem(xm.data(), int(xm.size()), 64, 0);
  if (!m) return out;
  // Set before playback starts, so that the tick handler has the module from the first tick.
  g_ring_module = m;
  mikmod_alone::play_once(m);
  music::TickWriter writer;
  writer.start(kRate);
  constexpr uint64_t kRingFrames = 20000 / 4;
  constexpr uint64_t kRetraceNum = 35043, kRetraceDen = 500;  // 70.086 Hz
  const size_t limit = size_t(kRate) * 600 * 2;
  for (uint64_t retrace = 0; Player_Active() && out.size() < limit; ++retrace) {
    // what the ring played since the last retrace: at first the whole ring
    const uint64_t frames = retrace == 0 ? kRingFrames
                                         : (retrace * kRate * kRetraceDen) / kRetraceNum -
                                               ((retrace - 1) * kRate * kRetraceDen) / kRetraceNum;
    const size_t at = out.size();
    out.resize(at + 2 * frames);
    // Taken after the resize, which may move the buffer.
    SBYTE* to = reinterpret_cast<SBYTE*>(out.data() + at);
    if (how == RingWrites::as_they_fall)
      VC_WriteBytes(to, ULONG(frames * 4));
    else
      writer.fill(to, uint32_t(frames));
  }
  mikmod_alone::stop_and_free(m);
  // The handler stays registered, so it must not be left pointing at the freed module.
  g_ring_module = nullptr;
  return out;
}

}  // namespace songs
