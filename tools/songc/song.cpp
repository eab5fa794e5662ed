/*
 * Compiles a parsed song into an XM module and works out how long a module plays. compile_song
 * rewrites the cells of the song's timeline in steps, each building on the last, then shares equal
 * patterns and builds the instruments from what the cells turned out to use. song_timing needs
 * only a module's orders, patterns, speed and tempo, so it also works on one without instruments.
 */
#include "songc/song.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <functional>

#include "songc/song_parts.h"

namespace songc {

using namespace parts;

xm::Module compile_song(const Song& song, Layout* layout) {
  xm::Module m;
  m.name = song.title;
  // Rounded up to an even count: 5 channels become 6.
  m.channels = uint16_t(song.channels.size() + song.channels.size() % 2);
  m.speed = uint16_t(song.speed);
  m.tempo = uint16_t(song.tempo);
  std::vector<xm::Pattern> entries = song_timeline(song, layout);
  std::vector<std::bitset<96>> used(song.instruments.size());
  // The song's gain scales every volume. An instrument whose loudest volume it would take past
  // 64 is scaled less, and as much of the rest as the room above its samples' peaks holds is
  // made up in them (at most kMostMakeUp); past that it stays at 64.
  const size_t nch = m.channels;
  const std::vector<std::pair<size_t, int>> rows = song_rows(entries);
  std::vector<int> loudest(song.instruments.size(), 0);
  for (size_t i = 0; i < song.instruments.size(); ++i)
    loudest[i] = int(std::clamp(song.instruments[i].params.num("vol", 48), 0.0, 64.0));
  // Goes down each channel in playing order, because a cell without an instrument number belongs
  // to the last one named on that channel. Volume bytes 0x10 to 0x50 mean 0 to 64; other values
  // are left alone.
  auto each_volume = [&](const std::function<void(xm::Cell&, int)>& f) {  // with the channel's instrument
    for (size_t ch = 0; ch < nch; ++ch) {
      int instrument = 0;
      for (auto [e, r] : rows) {
        xm::Cell& c = entries[e].at(r, int(ch), int(nch));
        if (c.instrument) instrument = c.instrument;
        if (instrument && c.volume >= 0x10 && c.volume <= 0x50) f(c, instrument);
      }
    }
  };
  each_volume([&](xm::Cell& c, int i) {
    loudest[size_t(i - 1)] = std::max(loudest[size_t(i - 1)], c.volume - 0x10);
  });
  std::vector<double> gain(song.instruments.size(), song.gain), makeup(song.instruments.size(), 1.0);
  for (size_t i = 0; i < gain.size(); ++i)
    if (loudest[i] > 0 && loudest[i] * song.gain > kLoudestVolume) {
      // With a limit of 64, a loudest volume of 48 and a song gain of 2 (96), the gain becomes 64
      // / 48 = 1.33 and the makeup 2 / 1.33 = 1.5, if kMostMakeUp allows it.
      gain[i] = kLoudestVolume / loudest[i];
      makeup[i] = std::min(song.gain / gain[i], kMostMakeUp);
    }
  auto scaled = [&](int v, int instrument) {
    const double g =
        instrument > 0 && size_t(instrument) <= gain.size() ? gain[size_t(instrument - 1)] : song.gain;
    return uint8_t(std::clamp<long>(std::lround(v * g), 0, 64));
  };
  // Runs after the gains are settled, since they rest on the unscaled volumes.
  each_volume([&](xm::Cell& c, int i) { c.volume = uint8_t(0x10 + scaled(c.volume - 0x10, i)); });
  // Tempo 125 gives 50 ticks a second.
  const double ticks_per_second = song.tempo * 2.0 / 5.0;
  const std::vector<bool> swelled = swell_attacks(song, entries, ticks_per_second, scaled);
  const std::vector<int> own_pan = instrument_pans(song, entries);
  fade_before_new_notes(song, entries, scaled);
  const std::vector<std::array<double, 96>> heard = heard_seconds(song, entries);
  for (const xm::Pattern& p : entries) {
    // Notes 1 to 96 set bits 0 to 95; 97 is the key off and sounds nothing.
    for (const xm::Cell& c : p.cells)
      if (c.instrument && c.note && c.note < 97) used[size_t(c.instrument - 1)].set(size_t(c.note - 1));
    // Patterns are compared only now that no step changes cells any more. An order entry is one
    // byte, hence the limit of 256.
    size_t found = m.patterns.size();
    for (size_t i = 0; i < m.patterns.size(); ++i)
      if (m.patterns[i].rows == p.rows && m.patterns[i].cells == p.cells) found = i;
    if (found == m.patterns.size()) m.patterns.push_back(p);
    if (m.patterns.size() > 256) throw SongError(song.file + ": more than 256 different patterns");
    m.orders.push_back(uint8_t(found));
  }
  for (size_t i = 0; i < song.instruments.size(); ++i) {
    try {
      m.instruments.push_back(
          build_instrument(song.instruments[i], used[i], ticks_per_second, swelled[i], makeup[i], &heard[i]));
      for (xm::Sample& smp : m.instruments.back().samples) {
        // The same gain as the instrument's volume column, so both stay in proportion.
        smp.volume = scaled(smp.volume, int(i + 1));
        if (own_pan[i] >= 0) smp.panning = uint8_t(own_pan[i]);
      }
    } catch (const SongError& e) {
      fail(song, song.instrument_lines[i], e.what());
    }
  }
  return m;
}

SongTiming song_timing(const xm::Module& module) {
  SongTiming t;
  int speed = module.speed, tempo = module.tempo;
  double now = 0;
  for (uint8_t pat : module.orders) {
    const xm::Pattern& p = module.patterns[pat];
    t.entry_start_seconds.push_back(now);
    // Taken before the first row's own commands are applied. Speed 6 at tempo 125 gives 6 * 2.5 /
    // 125 = 0.12 s.
    t.row_seconds_at_entry_start.push_back(speed * 2.5 / tempo);
    for (int r = 0; r < p.rows; ++r) {
      for (int ch = 0; ch < module.channels; ++ch) {
        const xm::Cell& c = p.cells[size_t(r) * module.channels + size_t(ch)];
        // Values 1 to 31 set the speed and higher ones the tempo. The whole row is scanned before
        // its time is added, so a command already counts for its own row.
        if (c.effect == 0xF && c.param) (c.param < 32 ? speed : tempo) = c.param;
      }
      now += speed * 2.5 / tempo;
      ++t.total_rows;
    }
  }
  t.total_seconds = now;
  return t;
}

}  // namespace songc
