#include <algorithm>
#include <cmath>
#include <map>

#include "songc/song_parts.h"

namespace songc::parts {

// The panning each instrument's samples carry: where every note of an instrument is on a
// panned channel, the pan of the channel that plays most of them (the first such channel on a
// tie), so that those notes need no panning of their own and keep both columns free for the
// fades; -1 where some note is on a channel without panning.
std::vector<int> instrument_pans(const Song& song, const std::vector<xm::Pattern>& entries) {
  const size_t nch = song.channels.size() + song.channels.size() % 2;
  std::vector<std::vector<int>> notes(song.instruments.size(), std::vector<int>(song.channels.size(), 0));
  std::vector<int> playing(song.channels.size(), 0);
  for (const xm::Pattern& p : entries)
    for (int r = 0; r < p.rows; ++r)
      for (size_t ch = 0; ch < song.channels.size(); ++ch) {
        const xm::Cell& c = p.cells[size_t(r) * nch + ch];
        if (c.instrument) playing[ch] = c.instrument;
        if (playing[ch] && c.note && c.note != xm::kNoteOff) ++notes[size_t(playing[ch] - 1)][ch];
      }
  std::vector<int> pans(song.instruments.size(), -1);
  for (size_t i = 0; i < notes.size(); ++i) {
    int most = 0;
    bool all_panned = true;
    for (size_t ch = 0; ch < song.channels.size(); ++ch) {
      if (!notes[i][ch]) continue;
      if (song.channels[ch].pan < 0) all_panned = false;
      if (notes[i][ch] > most) most = notes[i][ch], pans[i] = std::min(song.channels[ch].pan, 255);
    }
    if (!all_panned) pans[i] = -1;
  }
  return pans;
}

}  // namespace songc::parts

namespace songc {
namespace {

// A note silenced by an empty line is keyed off when its release ends within this time, and
// faded out by a volume slide when it does not (or has no envelope to release).
constexpr double kLongestRelease = 0.25;
constexpr double kLongestRingOut = 4.0;  // seconds the song goes on after its last row

}  // namespace

using namespace parts;

std::vector<xm::Pattern> song_timeline(const Song& song, Layout* layout) {
  const size_t nch = song.channels.size() + song.channels.size() % 2;
  std::vector<xm::Pattern> entries;
  Layout local;
  Layout& lay = layout ? *layout : local;
  lay = Layout{};
  std::map<size_t, std::vector<std::vector<xm::Cell>>> expanded;  // by section
  for (size_t si : song.order) {
    const Song::Section& s = song.sections[si];
    if (!expanded.count(si)) {
      std::vector<std::vector<xm::Cell>> by_channel(nch);
      for (const auto& [ch, line] : s.lines)
        by_channel[ch] = expand_line(song, line, s.rows, song.channels[ch].drum);
      expanded[si] = by_channel;
    }
    xm::Pattern p(uint16_t(s.rows), uint16_t(nch));
    for (size_t ch = 0; ch < nch; ++ch)
      if (!expanded[si][ch].empty())
        for (int r = 0; r < s.rows; ++r) p.at(r, int(ch), int(nch)) = expanded[si][ch][size_t(r)];
    entries.push_back(std::move(p));
  }

  // channels an entry leaves empty fall silent at its start: the note still sounding is keyed
  // off (its release, when that is short) or faded out within the row
  std::vector<std::vector<bool>> empty(entries.size(), std::vector<bool>(song.channels.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Song::Section& s = song.sections[song.order[i]];
    lay.entry_sections.push_back(s.name);
    for (size_t ch = 0; ch < song.channels.size(); ++ch) {
      auto it = s.lines.find(ch);
      empty[i][ch] = it == s.lines.end() || !writes_events(song, it->second);
    }
  }
  for (size_t ch = 0; ch < song.channels.size(); ++ch) {
    int sounding = 0, since_line = 0;  // instrument of the note still sounding, and its line
    for (size_t i = 0; i < entries.size(); ++i) {
      xm::Pattern& p = entries[i];
      if (empty[i][ch]) {
        if (sounding) {
          const Song::Section& s = song.sections[song.order[i]];
          const InstrumentDef& def = song.instruments[size_t(sounding - 1)];
          xm::Cell& c = p.at(0, int(ch), int(nch));
          const double release = release_seconds(def);
          if (release >= 0) c.note = xm::kNoteOff;
          if (release < 0 || release > kLongestRelease) c.volume = kFastFadeOut;
          if (sustains(def.kind)) {
            auto it = s.lines.find(ch);
            const int ln = it != s.lines.end() ? it->second.source.line : s.line;
            lay.warnings.push_back(song.file + ":" + std::to_string(ln) + ": warning: the " + def.name +
                                   " note of line " + std::to_string(since_line) + " still sounds on " +
                                   song.channels[ch].name + " when section " + s.name + " (order entry " +
                                   std::to_string(i) + ") starts with nothing on it; it is silenced there");
          }
          sounding = 0;
        }
        continue;
      }
      const Song::Section& s = song.sections[song.order[i]];
      for (int r = 0; r < p.rows; ++r) {
        const xm::Cell& c = p.at(r, int(ch), int(nch));
        if (c.note == xm::kNoteOff)
          sounding = 0;
        else if (c.note && c.instrument)
          sounding = c.instrument, since_line = s.lines.at(ch).source.line;
      }
    }
  }
  // the song ends where its notes have rung out: notes still sounding at the last row get rows
  // of their own after it, held notes keyed off on the first (at most 4 s)
  {
    int speed = song.speed, tempo = song.tempo;
    std::vector<int> sounding(song.channels.size(), 0);
    std::vector<double> since(song.channels.size(), 0);
    double now = 0;
    for (xm::Pattern& p : entries)
      for (int r = 0; r < p.rows; ++r) {
        for (size_t ch = 0; ch < nch; ++ch) {
          const xm::Cell& c = p.at(r, int(ch), int(nch));
          if (c.effect == 0xF && c.param) (c.param < 32 ? speed : tempo) = c.param;
          if (ch >= song.channels.size()) continue;
          if (c.note == xm::kNoteOff)
            sounding[ch] = 0;
          else if (c.note && c.instrument)
            sounding[ch] = c.instrument, since[ch] = now;
        }
        now += speed * 2.5 / tempo;
      }
    double tail = 0;
    std::vector<bool> key_off(song.channels.size(), false);
    for (size_t ch = 0; ch < song.channels.size(); ++ch) {
      if (!sounding[ch]) continue;
      const InstrumentDef& def = song.instruments[size_t(sounding[ch] - 1)];
      if (sustains(def.kind)) {
        key_off[ch] = true;
        tail = std::max(tail, std::max(release_seconds(def), 0.0));
      } else {
        tail = std::max(tail, sound_seconds(def) - (now - since[ch]));
      }
    }
    tail = std::min(tail, kLongestRingOut);
    if (tail > 0.05) {
      const int rows = std::clamp(int(std::ceil(tail / (speed * 2.5 / tempo))) + 1, 1, 256);
      xm::Pattern ring_out{uint16_t(rows), uint16_t(nch)};
      for (size_t ch = 0; ch < song.channels.size(); ++ch)
        if (key_off[ch]) ring_out.at(0, int(ch), int(nch)).note = xm::kNoteOff;
      entries.push_back(std::move(ring_out));
      empty.emplace_back(song.channels.size(), false);
      lay.entry_sections.push_back("(ring-out)");
    }
  }

  // an echo's channel is as empty as its source (an echo of an echo, as the first one), a delay
  // later
  lay.empty_from_row.assign(entries.size(), std::vector<int>(nch, -1));
  for (size_t i = 0; i < entries.size(); ++i) {
    std::vector<int> from(song.channels.size(), -1);
    for (size_t ch = 0; ch < song.channels.size(); ++ch)
      if (empty[i][ch]) from[ch] = 0;
    for (const Song::Echo& e : song.echoes)
      if (from[e.to] >= 0)
        from[e.to] = from[e.from] < 0 ? -1 : std::max(from[e.to], from[e.from] + e.delay_rows);
    for (size_t ch = 0; ch < song.channels.size(); ++ch)
      if (from[ch] >= 0 && from[ch] < entries[i].rows) lay.empty_from_row[i][ch] = from[ch];
  }

  // echoes: a channel repeats another a few rows later and quieter, across entries
  auto default_volume = [&](int instrument) {
    if (instrument < 1) return 64.0;
    return std::clamp(song.instruments[size_t(instrument - 1)].params.num("vol", 48), 0.0, 64.0);
  };
  for (const Song::Echo& e : song.echoes) {
    std::vector<std::pair<size_t, int>> rows;  // entry, row
    for (size_t i = 0; i < entries.size(); ++i)
      for (int r = 0; r < entries[i].rows; ++r) rows.push_back({i, r});
    int last_instrument = 0;
    std::vector<int> instrument_at(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
      const xm::Cell& c = entries[rows[k].first].at(rows[k].second, int(e.from), int(nch));
      if (c.instrument) last_instrument = c.instrument;
      instrument_at[k] = last_instrument;
    }
    for (size_t k = 0; k + size_t(e.delay_rows) < rows.size(); ++k) {
      xm::Cell src = entries[rows[k].first].at(rows[k].second, int(e.from), int(nch));
      xm::Cell& dst = entries[rows[k + size_t(e.delay_rows)].first].at(rows[k + size_t(e.delay_rows)].second,
                                                                       int(e.to), int(nch));
      if (!(dst == xm::Cell{})) continue;
      if (src.note && src.note != xm::kNoteOff) src.note = uint8_t(std::clamp(src.note + e.transpose, 1, 96));
      const bool has_vol = src.volume >= 0x10 && src.volume <= 0x50;
      if (has_vol || (src.note && src.note != xm::kNoteOff)) {
        const double v = has_vol ? src.volume - 0x10 : default_volume(instrument_at[k]);
        src.volume = uint8_t(0x10 + std::lround(v * e.volume));
      } else if (src.volume > 0x50 && src.volume != kFastFadeOut) {
        src.volume = 0;
      }
      if (is_global_effect(src.effect) || src.effect == 8) src.effect = 0, src.param = 0;
      dst = src;
    }
  }

  // channel panning rides on every note, tone-portamento notes too: libmikmod sets a channel
  // back to the sample's own panning at every note. An instrument whose samples are panned as
  // the channel needs none (instrument_pans); elsewhere, where a sliding note also sets a
  // volume, the volume moves to the next row so that the panning fits.
  const std::vector<int> own_pan = instrument_pans(song, entries);
  std::vector<int> playing(song.channels.size(), 0);
  for (xm::Pattern& p : entries)
    for (int r = 0; r < p.rows; ++r)
      for (size_t ch = 0; ch < song.channels.size(); ++ch) {
        xm::Cell& c = p.at(r, int(ch), int(nch));
        const int pan = song.channels[ch].pan;
        if (c.instrument) playing[ch] = c.instrument;
        if (pan < 0 || !c.note || c.note == xm::kNoteOff) continue;
        if (playing[ch] && own_pan[size_t(playing[ch] - 1)] == std::min(pan, 255)) continue;
        const uint8_t pan_column = uint8_t(0xC0 + std::min(pan, 255) / 16);
        if (c.effect == 0 && c.param == 0) {
          c.effect = 8, c.param = uint8_t(std::min(pan, 255));
        } else if (c.volume == 0) {
          c.volume = pan_column;
        } else if (!c.instrument && r + 1 < p.rows && c.volume >= 0x10 && c.volume <= 0x50) {
          xm::Cell& next = p.at(r + 1, int(ch), int(nch));
          if (next.volume == 0 && !next.note) next.volume = c.volume, c.volume = pan_column;
        }
      }

  if (!entries.empty()) {
    xm::Pattern& p0 = entries[0];
    bool sounds = false;
    for (size_t ch = 0; ch < nch; ++ch)
      sounds |= p0.at(0, int(ch), int(nch)).note > 0 && p0.at(0, int(ch), int(nch)).note < 97;
    if (!sounds)
      throw SongError(song.file + ":" + std::to_string(song.sections[song.order[0]].line) +
                      ": the first row of the song must sound a note (players keep the previous song's tempo "
                      "until one sounds)");
    if (song.global_volume >= 0) {
      bool placed = false;
      for (size_t ch = nch; ch-- > 0 && !placed;) {
        xm::Cell& c = p0.at(0, int(ch), int(nch));
        if (c.effect == 0 && c.param == 0)
          c.effect = 16, c.param = uint8_t(song.global_volume), placed = true;
      }
      if (!placed) throw SongError(song.file + ": no free effect on the first row for the global volume");
    }
  }
  return entries;
}

}  // namespace songc
