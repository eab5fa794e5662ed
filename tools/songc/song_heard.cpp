#include <algorithm>
#include <cmath>

#include "songc/song_parts.h"

namespace songc::parts {

// Each channel is walked row by row with the song's own timing. A note sounds from its start
// (its row, or later by a note delay) until the channel's next note, its key off or note cut and
// the release after it, or the song's end; tone-portamento notes carry it on, at the highest pitch
// they reach. A song that jumps back, or a note whose pitch an effect raises or that starts at
// an offset, keeps every instrument it touches whole.
std::vector<std::array<double, 96>> heard_seconds(const Song& song, const std::vector<xm::Pattern>& entries) {
  const size_t nch = song.channels.size() + song.channels.size() % 2;
  std::vector<std::array<double, 96>> heard(song.instruments.size());
  for (auto& h : heard) h.fill(0);
  auto keep_whole = [&](size_t i) { heard[i].fill(kKeepWhole); };

  // every row as played, with its start and the length of its ticks
  struct Row {
    size_t entry;
    int row;
    double start, tick;
  };
  std::vector<Row> rows;
  int speed = song.speed, tempo = song.tempo;
  double now = 0;
  for (size_t e = 0; e < entries.size(); ++e) {
    const xm::Pattern& p = entries[e];
    for (int r = 0; r < p.rows; ++r) {
      int delay = 0;
      bool brk = false;
      for (size_t ch = 0; ch < nch; ++ch) {
        const xm::Cell& c = p.cells[size_t(r) * nch + ch];
        if (c.effect == 0xF && c.param) (c.param < 32 ? speed : tempo) = c.param;
        if (c.effect == 0xE && (c.param >> 4) == 0xE) delay = std::max(delay, c.param & 0xF);
        if (c.effect == 0xB) {
          for (auto& h : heard) h.fill(kKeepWhole);
          return heard;
        }
        if (c.effect == 0xD) brk = true;
      }
      const double tick = 2.5 / tempo;
      rows.push_back({e, r, now, tick});
      now += tick * speed * (1 + delay);
      if (brk) break;
    }
  }
  const double song_end = now;

  for (size_t ch = 0; ch < song.channels.size(); ++ch) {
    int instrument = 0;
    int sounding = 0;  // the instrument of the note sounding, 0 for none
    int note = 0, highest = 0;
    double since = 0;
    auto end_note = [&](double at) {
      if (!sounding) return;
      double& h = heard[size_t(sounding - 1)][size_t(note - 1)];
      const double seconds = (at - since) * std::pow(2.0, (highest - note) / 12.0);
      h = std::max(h, seconds);
      sounding = 0;
    };
    for (const Row& row : rows) {
      const xm::Cell& c = entries[row.entry].cells[size_t(row.row) * nch + ch];
      if (c.instrument) instrument = c.instrument;
      const bool delayed = c.effect == 0xE && (c.param >> 4) == 0xD;
      const double at = row.start + (delayed ? (c.param & 0xF) * row.tick : 0);
      const bool slide =
          c.note && c.note < xm::kNoteOff && (c.effect == 3 || c.effect == 5 || c.volume >= 0xF0);
      const bool raises = (c.effect == 0 && c.param) || c.effect == 1 ||
                          (c.effect == 0xE && (c.param >> 4) == 1) ||
                          (c.effect == 0x21 && (c.param >> 4) == 1) || c.effect == 9;
      if (c.note && c.note < xm::kNoteOff && !slide) {
        end_note(at);
        if (instrument) {
          sounding = instrument, note = highest = c.note, since = at;
        }
      } else if (slide && sounding) {
        highest = std::max<int>(highest, c.note);
      }
      if (raises && (sounding || instrument)) keep_whole(size_t((sounding ? sounding : instrument) - 1));
      const bool cut = c.effect == 0xE && (c.param >> 4) == 0xC;
      if (sounding && (c.note == xm::kNoteOff || cut)) {
        const InstrumentDef& def = song.instruments[size_t(sounding - 1)];
        const double off = row.start + (cut ? (c.param & 0xF) * row.tick : 0);
        // the release drawn by the envelope, or what the instrument's fade-out takes, or a cut
        // (an instrument with neither is taken to sound on until its next note)
        const double release = release_seconds(def);
        const double fade = def.params.num("fade", 0);
        if (release >= 0 || fade > 0) {
          double tail = std::max(release, 0.0);
          if (fade > 0) tail = std::max(tail, 32768.0 / fade * row.tick);
          end_note(std::min(song_end, off + tail));
        }
      }
    }
    end_note(song_end);
  }
  return heard;
}

}  // namespace songc::parts
