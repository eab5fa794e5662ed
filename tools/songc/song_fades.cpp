#include <algorithm>
#include <cmath>

#include "songc/song_parts.h"

namespace songc::parts {

// The release of the instrument's volume envelope in seconds, or -1 without one.
double release_seconds(const InstrumentDef& def) {
  const std::vector<double> env = envelope_values(def);
  return env.size() == 4 ? env[3] : -1;
}

// How long a note of the instrument can sound when nothing stops it (roughly, from its
// parameters): for ever where its samples loop.
double sound_seconds(const InstrumentDef& def) {
  if (sustains(def.kind)) return 1e9;
  auto num = [&](const char* key, double fallback) {
    auto it = def.params.values.find(key);
    return it == def.params.values.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
  };
  if (def.kind == "pluck" || def.kind == "fm") return num("len", 2);
  if (def.kind == "piano") return num("len", 3);
  if (def.kind == "riser") return num("len", 4);
  if (def.kind == "crash") return std::min(num("decay", 1.2) * 4, 6.0);
  return num("decay", 0.4) * 6 + 0.05;
}

// Every row of the song in order: (entry, row).
std::vector<std::pair<size_t, int>> song_rows(const std::vector<xm::Pattern>& entries) {
  std::vector<std::pair<size_t, int>> rows;
  for (size_t i = 0; i < entries.size(); ++i)
    for (int r = 0; r < entries[i].rows; ++r) rows.push_back({i, r});
  return rows;
}

namespace {

bool is_slide(const xm::Cell& c) {
  return c.note && c.note != xm::kNoteOff && !c.instrument &&
         (c.effect == 3 || c.effect == 5 || c.volume >= 0xF0);
}

bool sets_volume(const xm::Cell& c) { return c.volume >= 0x10 && c.volume <= 0x9F; }

}  // namespace

// libmikmod restarts the volume envelope at every tone-portamento note, so a held chord whose
// envelope swells in would fall silent and swell again at each change. Instruments that are
// ever slid that way keep a flat start in their envelope, and each of their notes swells in the
// pattern instead: it starts at volume 1 and the volume column slides it up, a few steps a
// tick, to its volume over the attack time. The swell stops where the song sets a volume
// itself or a new note starts. Returns which instruments swell so.
std::vector<bool> swell_attacks(const Song& song, std::vector<xm::Pattern>& entries, double ticks_per_second,
                                const std::function<uint8_t(int, int)>& scaled) {
  const size_t nch = song.channels.size() + song.channels.size() % 2;
  const std::vector<std::pair<size_t, int>> rows = song_rows(entries);
  std::vector<bool> swell(song.instruments.size(), false);
  for (size_t ch = 0; ch < song.channels.size(); ++ch) {
    int instrument = 0;
    for (auto [e, r] : rows) {
      const xm::Cell& c = entries[e].at(r, int(ch), int(nch));
      if (c.instrument) instrument = c.instrument;
      if (is_slide(c) && instrument) swell[size_t(instrument - 1)] = true;
    }
  }
  for (size_t i = 0; i < swell.size(); ++i) {
    const std::vector<double> env = envelope_values(song.instruments[i]);
    swell[i] = swell[i] && env.size() == 4 && env[0] >= kLongestSampleAttack;
  }
  const int ticks_a_row = std::max(1, song.speed - 1);  // a volume slide acts on every tick but the first
  for (size_t ch = 0; ch < song.channels.size(); ++ch) {
    for (size_t k = 0; k < rows.size(); ++k) {
      xm::Cell& note = entries[rows[k].first].at(rows[k].second, int(ch), int(nch));
      if (!note.instrument || !note.note || note.note == xm::kNoteOff || !swell[size_t(note.instrument - 1)])
        continue;
      const InstrumentDef& def = song.instruments[size_t(note.instrument - 1)];
      const int target = note.volume >= 0x10 && note.volume <= 0x50
                             ? note.volume - 0x10
                             : scaled(int(std::clamp(def.params.num("vol", 48), 0.0, 64.0)), note.instrument);
      const double attack_ticks = envelope_values(def)[0] * ticks_per_second;
      // a swell of a few ticks rises in steps libmikmod ramps (an eighth of full volume, as the
      // global volume scales it); a slow one in unramped steps of at most two volumes (three a
      // tick clicked on a loud pad), so it may take a little longer than the attack
      const double global = song.global_volume >= 0 ? std::max(song.global_volume, 8) / 64.0 : 1.0;
      int step = std::clamp(int(std::ceil(target / attack_ticks)), 1, 15);
      if (step >= 4)
        step = std::clamp(std::max(step, int(8 / global) + 1), 1, 15);
      else
        step = std::min(step, 2);
      // from 1, not 0: libmikmod leaves a voice at 0 unmixed, and it would come in past the
      // sample's own fade-in
      note.volume = 0x11;
      int volume = 1;
      for (size_t j = k + 1; j < rows.size() && volume < target; ++j) {
        xm::Cell& c = entries[rows[j].first].at(rows[j].second, int(ch), int(nch));
        if ((c.note && !is_slide(c)) || sets_volume(c)) break;  // a new note, or the song's own volume
        if (c.volume) continue;                                 // panning: the swell waits a row
        const int left = target - volume;
        if (left >= step * ticks_a_row) {
          c.volume = uint8_t(0x70 + step);
          volume += step * ticks_a_row;
        } else if (left >= ticks_a_row) {
          c.volume = uint8_t(0x70 + left / ticks_a_row);
          volume += left / ticks_a_row * ticks_a_row;
        } else {
          c.volume = uint8_t(0x10 + target);
          volume = target;
        }
      }
    }
  }
  return swell;
}

namespace {

// How a voice at `from` on a row's first tick is brought down before a new note cuts it, with
// the row's volume column (a new volume on the first tick) and its effect (a slide down every
// tick after it). Each step costs what libmikmod makes a click of: a step smaller than
// `smallest` is not ramped, a step to 0 is a cut (a voice at 0 is not mixed), and the new note
// cuts whatever is left. The plan with the smallest worst step wins, then the smallest sum,
// then the one that keeps the note loudest for longest.
struct FadePlan {
  int start = 0;  // the volume on the first tick
  int slide = 0;  // down this much a tick after it (0: none)
};

FadePlan plan_fade(int from, int ticks, int smallest, bool own_row, bool volume_free, bool effect_free) {
  FadePlan best{from, 0};
  long best_key[3] = {1L << 30, 1L << 30, 0};
  const int lowest_start = own_row || !volume_free ? from : 1;
  const int most_slide = effect_free || volume_free ? 15 : 0;
  for (int start = from; start >= lowest_start; --start) {
    for (int slide = 0; slide <= most_slide; ++slide) {
      if (!effect_free && slide && start != from) continue;  // a slide in the volume column has no set
      long worst = 0, sum = 0, held = 0;
      auto step = [&](int a, int b) {
        const int d = a - b;
        const long cost = b == 0 ? a : (d > 0 && d < smallest ? d : 0);
        worst = std::max(worst, cost), sum += cost;
      };
      int v = start;
      step(from, v);
      held += v;
      for (int t = 1; t <= ticks; ++t) {
        const int next = std::max(0, v - slide);
        if (next != v) step(v, next);
        v = next;
        held += v;
      }
      if (v > 0) step(v, 0);  // the new note
      const long key[3] = {worst, sum, -held};
      if (std::lexicographical_compare(key, key + 3, best_key, best_key + 3)) {
        best = {start, slide};
        std::copy(key, key + 3, best_key);
      }
    }
  }
  return best;
}

}  // namespace

// libmikmod stops a sounding voice dead when a new note starts on its channel, and mixes
// nothing of a voice whose volume has reached 0 (a note cut is a step to silence); it ramps a
// volume change over 1.5 ms only when it is larger than an eighth and not to 0. So a note
// followed by a new one on its channel fades out over its last row instead (plan_fade: a new
// volume on the row's first tick, a slide down after it, or both), so that the new note
// replaces a voice at a volume or two. A note of a single row keeps its first tick and fades
// after it; a row whose columns are both taken is left as it is. A delayed note (EDx) cuts the
// voice a few ticks into its row: the fade ends on the row before, and the voice waits there.
void fade_before_new_notes(const Song& song, std::vector<xm::Pattern>& entries,
                           const std::function<uint8_t(int, int)>& scaled) {
  const size_t nch = song.channels.size() + song.channels.size() % 2;
  const std::vector<std::pair<size_t, int>> rows = song_rows(entries);
  int speed = song.speed;
  std::vector<int> speed_at(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    for (size_t ch = 0; ch < nch; ++ch) {
      const xm::Cell& c = entries[rows[k].first].at(rows[k].second, int(ch), int(nch));
      if (c.effect == 0xF && c.param && c.param < 32) speed = c.param;
    }
    speed_at[k] = speed;
  }
  // the smallest step libmikmod ramps, in channel volume: an eighth of full volume, as the
  // envelope's sustain and the global volume scale it
  auto smallest_step = [&](int instrument) {
    const std::vector<double> env = envelope_values(song.instruments[size_t(instrument - 1)]);
    const double scale = (env.size() == 4 ? std::clamp(env[2], 0.1, 1.0) : 1.0) *
                         (song.global_volume >= 0 ? std::max(song.global_volume, 8) / 64.0 : 1.0);
    return std::clamp(int(8 / scale) + 1, 1, 15);
  };
  for (size_t ch = 0; ch < song.channels.size(); ++ch) {
    bool sounding = false;
    int volume = 0;  // the channel's volume as the song leaves it, 0..64
    int instrument = 1;
    size_t since = 0;          // the row the sounding note started on
    int row_start_volume = 0;  // the volume on the first tick of the row before
    for (size_t k = 0; k < rows.size(); ++k) {
      xm::Cell& c = entries[rows[k].first].at(rows[k].second, int(ch), int(nch));
      const bool new_note = c.note && c.note != xm::kNoteOff && c.instrument;
      const double row_seconds = speed_at[k] * 2.5 / song.tempo;
      if (sounding &&
          double(k - since) * row_seconds > sound_seconds(song.instruments[size_t(instrument - 1)]))
        sounding = false;  // it has died away by itself
      // a delayed note on a drum channel is a swung hit that rings into it: left as it is
      const bool delayed = c.effect == 0xE && (c.param >> 4) == 0xD;
      if (new_note && sounding && k >= 1 && volume > 1 && !(delayed && song.channels[ch].drum)) {
        // a delayed note cuts the voice a few ticks into its row: the fade ends on the row
        // before it and the voice waits at its last volume until the note comes
        xm::Cell& before = entries[rows[k - 1].first].at(rows[k - 1].second, int(ch), int(nch));
        const int ticks = speed_at[k - 1] - 1;
        // steps large enough to be ramped (an eighth of full volume, as the envelope's sustain
        // and the global volume scale them)
        const std::vector<double> env = envelope_values(song.instruments[size_t(instrument - 1)]);
        const double scale = (env.size() == 4 ? std::clamp(env[2], 0.1, 1.0) : 1.0) *
                             (song.global_volume >= 0 ? std::max(song.global_volume, 8) / 64.0 : 1.0);
        const int smallest = std::clamp(int(8 / scale) + 1, 1, 15);
        const bool own_row = k - 1 == since;
        const bool volume_free = before.volume == 0;
        // a volume column that sets the volume or steers pitch or panning leaves the first tick
        // as it is; one that slides the volume is the song's own
        const bool volume_kept = (before.volume >= 0x10 && before.volume <= 0x50) || before.volume >= 0xA0;
        const bool effect_free = before.effect == 0 && before.param == 0;
        if (ticks >= 1 && (own_row || !before.note) && (volume_free || volume_kept)) {
          const FadePlan plan =
              plan_fade(row_start_volume, ticks, smallest, own_row, volume_free, effect_free);
          if (plan.slide && effect_free) {
            before.effect = 0xA, before.param = uint8_t(plan.slide);
            if (plan.start != row_start_volume) before.volume = uint8_t(0x10 + plan.start);
          } else if (plan.slide) {
            before.volume = uint8_t(0x60 + plan.slide);
          } else if (plan.start != row_start_volume) {
            before.volume = uint8_t(0x10 + plan.start);
          }
        }
      }
      // an empty line's fast fade (15 a tick) would end in a step to 0, which libmikmod does not
      // ramp: the row fades as before a new note, and the next row silences what is left
      if (sounding && c.volume == kFastFadeOut && !c.note && volume > 1 && speed_at[k] > 1) {
        const std::vector<double> env = envelope_values(song.instruments[size_t(instrument - 1)]);
        const double scale = (env.size() == 4 ? std::clamp(env[2], 0.1, 1.0) : 1.0) *
                             (song.global_volume >= 0 ? std::max(song.global_volume, 8) / 64.0 : 1.0);
        const bool effect_free = c.effect == 0 && c.param == 0;
        const FadePlan plan = plan_fade(volume, speed_at[k] - 1, std::clamp(int(8 / scale) + 1, 1, 15), false,
                                        true, effect_free);
        c.volume = 0;
        if (plan.slide && effect_free) {
          c.effect = 0xA, c.param = uint8_t(plan.slide);
          if (plan.start != volume) c.volume = uint8_t(0x10 + plan.start);
        } else if (plan.slide) {
          c.volume = uint8_t(0x60 + plan.slide);
        } else if (plan.start != volume) {
          c.volume = uint8_t(0x10 + plan.start);
        }
        if (k + 1 < rows.size()) {
          xm::Cell& next = entries[rows[k + 1].first].at(rows[k + 1].second, int(ch), int(nch));
          if (!next.note && next.volume == 0) next.volume = 0x10;
        }
      }
      // a volume the song sets under a sounding note (a held chord's new level) in a step
      // libmikmod does not ramp moves there a volume a tick instead: a slide of one on rows
      // that have room for one, then a volume at a time on the rows after
      if (sounding && !new_note && c.volume >= 0x10 && c.volume <= 0x50 && speed_at[k] > 1) {
        const int target = c.volume - 0x10;
        const int d = target - volume;
        if (d != 0 && std::abs(d) < smallest_step(instrument)) {
          int now = volume;
          for (size_t j = k; j < rows.size() && now != target; ++j) {
            xm::Cell& r = entries[rows[j].first].at(rows[j].second, int(ch), int(nch));
            if (j > k &&
                ((r.note && r.note != xm::kNoteOff) || r.volume || r.effect == 0xA || r.effect == 0xC))
              break;
            const int ticks = speed_at[j] - 1;
            const int left = std::abs(target - now), sign = target > now ? 1 : -1;
            if (left >= ticks && ticks >= 1) {
              r.volume = uint8_t((sign > 0 ? 0x70 : 0x60) + 1);
              now += sign * ticks;
            } else {
              now += sign;
              r.volume = uint8_t(0x10 + now);
            }
          }
        }
      }
      // the volume the channel is left at
      const int vslide = std::max(0, speed_at[k] - 1);
      if (new_note) {
        const InstrumentDef& def = song.instruments[size_t(c.instrument - 1)];
        volume = scaled(int(std::clamp(def.params.num("vol", 48), 0.0, 64.0)), c.instrument);
        since = k;
        instrument = c.instrument;
      }
      if (c.volume >= 0x10 && c.volume <= 0x50) volume = c.volume - 0x10;
      if (c.effect == 0xC) volume = std::min<int>(c.param, 64);
      row_start_volume = volume;
      if (c.volume >= 0x60 && c.volume <= 0x6F)
        volume -= (c.volume & 0xF) * vslide;
      else if (c.volume >= 0x70 && c.volume <= 0x7F)
        volume += (c.volume & 0xF) * vslide;
      else if (c.volume >= 0x80 && c.volume <= 0x8F)
        volume -= c.volume & 0xF;
      else if (c.volume >= 0x90 && c.volume <= 0x9F)
        volume += c.volume & 0xF;
      if (c.effect == 0xA && c.param) volume += (c.param >> 4 ? (c.param >> 4) : -(c.param & 0xF)) * vslide;
      volume = std::clamp(volume, 0, 64);
      if (c.note == xm::kNoteOff || (c.effect == 0xE && (c.param >> 4) == 0xC))
        sounding = false;
      else if (new_note)
        sounding = true;
    }
  }
}

}  // namespace songc::parts
