#include "songc/song.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>

namespace songc {
namespace {

constexpr int kMaxPhraseDepth = 16;
// A note silenced by an empty line is keyed off when its release ends within this time, and
// faded out by a volume slide when it does not (or has no envelope to release).
constexpr double kLongestRelease = 0.25;
constexpr uint8_t kFastFadeOut = 0x6F;  // volume column: slide down 15 a tick
constexpr double kLongestRingOut = 4.0;  // seconds the song goes on after its last row

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

[[noreturn]] void fail(const Song& song, int line, const std::string& what) {
  throw SongError(song.file + ":" + std::to_string(line) + ": " + what);
}

int parse_int(const Song& song, int line, const std::string& s, int lo, int hi, const std::string& what) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || v < lo || v > hi)
    fail(song, line, what + " '" + s + "' is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return int(v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::toupper(uint8_t(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "C4", "c#4", "Db3", "C-4": XM note 1..96, or 0 if s does not start with a note; `used` gets
// the number of characters read.
int parse_note(const std::string& s, size_t& used) {
  static const int semis[] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
  if (s.empty()) return 0;
  const char l = char(std::tolower(uint8_t(s[0])));
  if (l < 'a' || l > 'g') return 0;
  size_t i = 1;
  int semi = semis[l - 'a'];
  if (i + 1 < s.size() && (s[i] == '#' || s[i] == 'b' || s[i] == '-') && std::isdigit(uint8_t(s[i + 1]))) {
    if (s[i] == '#') ++semi;
    if (s[i] == 'b') --semi;
    ++i;
  }
  if (i >= s.size() || !std::isdigit(uint8_t(s[i]))) return 0;
  const int octave = s[i] - '0';
  used = i + 1;
  return octave * 12 + semi + 1;
}

// An effect in tracker notation: "A05", "4A4", "ED3", "F50".
bool parse_effect(const std::string& s, uint8_t& effect, uint8_t& param) {
  if (s.size() != 3) return false;
  const char e = char(std::toupper(uint8_t(s[0])));
  if (e >= '0' && e <= '9') effect = uint8_t(e - '0');
  else if (e >= 'A' && e <= 'Z') effect = uint8_t(10 + e - 'A');
  else return false;
  const int hi = hex_digit(s[1]), lo = hex_digit(s[2]);
  if (hi < 0 || lo < 0 || effect > 0x23) return false;
  param = uint8_t(hi * 16 + lo);
  return true;
}

bool is_global_effect(uint8_t effect) {  // jumps, breaks, speed and global volume
  return effect == 0xB || effect == 0xD || effect == 0xF || effect == 16 || effect == 17;
}

struct Token {
  std::string text;
  int transpose = 0;
};

// Splits a line into tokens with phrases substituted and repeat groups unrolled.
void flatten(const Song& song, const std::string& text, int transpose, int line, int depth, std::vector<Token>& out) {
  if (depth > kMaxPhraseDepth) fail(song, line, "phrases nest more than 16 deep (does a phrase use itself?)");
  std::vector<std::string> raw;
  for (std::string w : words(text)) {
    while (!w.empty() && w[0] == '(') raw.push_back("("), w.erase(0, 1);
    const size_t close = w.find(')');
    if (close != std::string::npos) {
      if (close > 0) raw.push_back(w.substr(0, close));
      raw.push_back(w.substr(close));
    } else if (!w.empty()) {
      raw.push_back(w);
    }
  }
  std::vector<std::vector<Token>> stack(1);
  for (const std::string& w : raw) {
    if (w == "(") {
      stack.emplace_back();
    } else if (w[0] == ')') {
      if (stack.size() < 2) fail(song, line, "')' without '('");
      int times = 1;
      if (w.size() > 1) {
        if (w[1] != 'x' && w[1] != '*') fail(song, line, "after ')' write xN for N repeats, not '" + w + "'");
        times = parse_int(song, line, w.substr(2), 1, 256, "repeat count");
      }
      std::vector<Token> group = std::move(stack.back());
      stack.pop_back();
      for (int i = 0; i < times; ++i) stack.back().insert(stack.back().end(), group.begin(), group.end());
    } else if (w[0] == '@') {
      std::string name = w.substr(1);
      int shift = 0;
      const size_t sign = name.find_first_of("+-");
      if (sign != std::string::npos) {
        shift = parse_int(song, line, name.substr(sign + (name[sign] == '+')), -96, 96, "transposition");
        name = name.substr(0, sign);
      }
      auto it = song.phrases.find(name);
      if (it == song.phrases.end()) fail(song, line, "no phrase named '" + name + "'");
      std::vector<Token> sub;
      flatten(song, it->second.text, transpose + shift, line, depth + 1, sub);
      stack.back().insert(stack.back().end(), sub.begin(), sub.end());
    } else {
      stack.back().push_back({w, transpose});
    }
  }
  if (stack.size() != 1) fail(song, line, "'(' without ')'");
  out.insert(out.end(), stack[0].begin(), stack[0].end());
}

// Whether a channel line writes anything: a note, a hold, a key off or a kit letter (a line of
// only /step and %instrument writes nothing).
bool writes_events(const Song& song, const Song::Line& line) {
  std::vector<Token> tokens;
  flatten(song, line.source.text, 0, line.source.line, 0, tokens);
  for (const Token& t : tokens)
    if (t.text[0] != '/' && t.text[0] != '%') return true;
  return false;
}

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

bool is_slide(const xm::Cell& c) {
  return c.note && c.note != xm::kNoteOff && !c.instrument && (c.effect == 3 || c.effect == 5 || c.volume >= 0xF0);
}

bool sets_volume(const xm::Cell& c) { return c.volume >= 0x10 && c.volume <= 0x9F; }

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
      if (!note.instrument || !note.note || note.note == xm::kNoteOff || !swell[size_t(note.instrument - 1)]) continue;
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
      if (step >= 4) step = std::clamp(std::max(step, int(8 / global) + 1), 1, 15);
      else step = std::min(step, 2);
      // from 1, not 0: libmikmod leaves a voice at 0 unmixed, and it would come in past the
      // sample's own fade-in
      note.volume = 0x11;
      int volume = 1;
      for (size_t j = k + 1; j < rows.size() && volume < target; ++j) {
        xm::Cell& c = entries[rows[j].first].at(rows[j].second, int(ch), int(nch));
        if ((c.note && !is_slide(c)) || sets_volume(c)) break;  // a new note, or the song's own volume
        if (c.volume) continue;                                  // panning: the swell waits a row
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
    size_t since = 0;  // the row the sounding note started on
    int row_start_volume = 0;  // the volume on the first tick of the row before
    for (size_t k = 0; k < rows.size(); ++k) {
      xm::Cell& c = entries[rows[k].first].at(rows[k].second, int(ch), int(nch));
      const bool new_note = c.note && c.note != xm::kNoteOff && c.instrument;
      const double row_seconds = speed_at[k] * 2.5 / song.tempo;
      if (sounding && double(k - since) * row_seconds > sound_seconds(song.instruments[size_t(instrument - 1)]))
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
          const FadePlan plan = plan_fade(row_start_volume, ticks, smallest, own_row, volume_free, effect_free);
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
        const FadePlan plan =
            plan_fade(volume, speed_at[k] - 1, std::clamp(int(8 / scale) + 1, 1, 15), false, true, effect_free);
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
            if (j > k && ((r.note && r.note != xm::kNoteOff) || r.volume || r.effect == 0xA || r.effect == 0xC)) break;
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
      if (c.volume >= 0x60 && c.volume <= 0x6F) volume -= (c.volume & 0xF) * vslide;
      else if (c.volume >= 0x70 && c.volume <= 0x7F) volume += (c.volume & 0xF) * vslide;
      else if (c.volume >= 0x80 && c.volume <= 0x8F) volume -= c.volume & 0xF;
      else if (c.volume >= 0x90 && c.volume <= 0x9F) volume += c.volume & 0xF;
      if (c.effect == 0xA && c.param) volume += (c.param >> 4 ? (c.param >> 4) : -(c.param & 0xF)) * vslide;
      volume = std::clamp(volume, 0, 64);
      if (c.note == xm::kNoteOff || (c.effect == 0xE && (c.param >> 4) == 0xC)) sounding = false;
      else if (new_note) sounding = true;
    }
  }
}

}  // namespace

int Song::channel_index(const std::string& name) const {
  for (size_t i = 0; i < channels.size(); ++i)
    if (channels[i].name == name) return int(i);
  return -1;
}

int Song::instrument_index(const std::string& name) const {
  for (size_t i = 0; i < instruments.size(); ++i)
    if (instruments[i].name == name) return int(i) + 1;
  return 0;
}

int Song::section_index(const std::string& name) const {
  for (size_t i = 0; i < sections.size(); ++i)
    if (sections[i].name == name) return int(i);
  return -1;
}

std::vector<xm::Cell> expand_line(const Song& song, const Song::Line& line, int rows, bool drum) {
  const int ln = line.source.line;
  std::vector<Token> tokens;
  flatten(song, line.source.text, drum ? 0 : line.transpose, ln, 0, tokens);
  std::vector<xm::Cell> cells(static_cast<size_t>(rows));
  int row = 0, step = 1, instrument = 0;
  auto room = [&](int n, const std::string& t) {
    if (row + n > rows)
      fail(song, ln, "'" + t + "' runs past the end of the section (row " + std::to_string(row) + " + " +
                         std::to_string(n) + " > " + std::to_string(rows) + " rows)");
  };
  for (const Token& tk : tokens) {
    const std::string& t = tk.text;
    if (t[0] == '/') {
      step = parse_int(song, ln, t.substr(1), 1, 256, "step");
    } else if (t[0] == '%') {
      instrument = song.instrument_index(t.substr(1));
      if (!instrument) fail(song, ln, "no instrument named '" + t.substr(1) + "'");
    } else if (t[0] == '\'') {
      for (size_t i = 1; i < t.size(); ++i, ++row) {
        room(1, t);
        const char c = t[i];
        if (c == '.' || c == '-') continue;
        auto it = song.kit.find(c);
        if (it == song.kit.end()) fail(song, ln, std::string("no kit letter '") + c + "' (declare it with kit)");
        xm::Cell& cell = cells[size_t(row)];
        cell.note = uint8_t(it->second.note);
        cell.instrument = uint8_t(it->second.instrument);
        if (it->second.volume >= 0) cell.volume = uint8_t(0x10 + it->second.volume);
      }
    } else {
      // an event: a note, '.' (hold) or '=' (key off), a duration, then modifiers
      size_t pos = 0;
      int note = 0;
      const Song::KitEntry* kit = nullptr;
      if (t[0] == '.') pos = 1;
      else if (t[0] == '=') note = xm::kNoteOff, pos = 1;
      else if (song.kit.count(t[0]) && (t.size() == 1 || std::string(":v+~*").find(t[1]) != std::string::npos)) {
        kit = &song.kit.at(t[0]);  // a kit letter as an event of its own: s:2v20
        pos = 1;
      } else {
        note = parse_note(t, pos);
        if (!note) fail(song, ln, "'" + t + "' is not a note, kit letter, '.', '=', /step, %instrument, @phrase or 'grid");
        note += tk.transpose;
        if (note < 1 || note > 96) fail(song, ln, "'" + t + "' transposed lies outside C-0..B-7");
      }
      int dur = step;
      if (pos < t.size() && t[pos] == ':') {
        size_t e = pos + 1;
        while (e < t.size() && std::isdigit(uint8_t(t[e]))) ++e;
        dur = parse_int(song, ln, t.substr(pos + 1, e - pos - 1), 1, 256, "duration in '" + t + "'");
        pos = e;
      }
      room(dur, t);
      xm::Cell& first = cells[size_t(row)];
      if (kit) {
        first.note = uint8_t(kit->note);
        first.instrument = uint8_t(kit->instrument);
        if (kit->volume >= 0) first.volume = uint8_t(0x10 + kit->volume);
      } else if (note) {
        first.note = uint8_t(note);
        if (note != xm::kNoteOff) first.instrument = uint8_t(instrument);
      }
      while (pos < t.size()) {
        const char m = t[pos];
        if (m == 'v' && pos + 2 < t.size()) {
          const int hi = hex_digit(t[pos + 1]), lo = hex_digit(t[pos + 2]);
          if (hi < 0 || lo < 0 || hi * 16 + lo > 0x40) fail(song, ln, "volume in '" + t + "' is not hex 00..40");
          first.volume = uint8_t(0x10 + hi * 16 + lo);
          pos += 3;
        } else if ((m == '+' || m == '~' || m == '*') && pos + 4 <= t.size()) {
          uint8_t e = 0, p = 0;
          if (!parse_effect(t.substr(pos + 1, 3), e, p)) fail(song, ln, "effect in '" + t + "' is not like A05 or 4A4");
          for (int r = (m == '~' ? 1 : 0); r < (m == '+' ? 1 : dur); ++r) {
            cells[size_t(row + r)].effect = e;
            cells[size_t(row + r)].param = p;
          }
          pos += 4;
        } else {
          fail(song, ln, "cannot read '" + t.substr(pos) + "' in '" + t + "' (vHH volume, +EPP, ~EPP or *EPP effect)");
        }
      }
      // a tone-portamento note slides the sounding voice: no instrument, so nothing restarts
      const bool slide = first.effect == 3 || first.effect == 5;
      if (!kit && note && note != xm::kNoteOff) {
        if (slide) first.instrument = 0;
        else if (!instrument) fail(song, ln, "note '" + t + "' comes before any %instrument");
      }
      row += dur;
    }
  }
  return cells;
}

namespace {

// The source as lines, comments gone: a comment starts with '#' at the start of a word (F#4 is
// a note); trailing blanks go too.
std::vector<std::string> source_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i] == '#' && (i == 0 || std::isspace(uint8_t(l[i - 1])))) {
        l.erase(i);
        break;
      }
    while (!l.empty() && std::isspace(uint8_t(l.back()))) l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

// Reads a song line by line: a directive starts a line, an indented line continues the block
// (instrument, phrase or section) above it.
class SongParser {
 public:
  explicit SongParser(const std::string& file) { song_.file = file; }

  void line(const std::string& l, int ln) {
    if (l.empty()) return;
    const std::vector<std::string> ws = words(l);
    if (std::isspace(uint8_t(l[0]))) {
      continuation(l, ws, ln);
      return;
    }
    block_ = Block::none;
    directive(l, ws, ln);
  }

  // The order list resolved, every line checked; the song.
  Song finish(int last_line) {
    if (song_.channels.empty()) fail(song_, 1, "no channels declared");
    for (const auto& [name, ln] : order_names_) {
      const int s = song_.section_index(name);
      if (s < 0) fail(song_, ln, "order names section '" + name + "', which is not defined");
      song_.order.push_back(size_t(s));
    }
    if (song_.order.empty()) fail(song_, last_line, "no order list");
    if (song_.order.size() > 256) fail(song_, order_names_.back().second, "the order list holds at most 256 entries");
    // every line must expand: report mistakes at their lines even in sections the order skips
    for (const Song::Section& s : song_.sections)
      for (const auto& [ch, line] : s.lines) expand_line(song_, line, s.rows, song_.channels[ch].drum);
    return song_;
  }

 private:
  enum class Block { none, instrument, phrase, section };

  void add_params(InstrumentDef& def, const std::vector<std::string>& ws, size_t from, int ln) {
    for (size_t i = from; i < ws.size(); ++i) {
      const size_t eq = ws[i].find('=');
      if (eq == std::string::npos || eq == 0) fail(song_, ln, "instrument parameter '" + ws[i] + "' is not key=value");
      def.params.values[ws[i].substr(0, eq)] = ws[i].substr(eq + 1);
    }
  }

  void continuation(const std::string& l, const std::vector<std::string>& ws, int ln) {
    switch (block_) {
      case Block::instrument: add_params(song_.instruments.back(), ws, 0, ln); break;
      case Block::phrase: song_.phrases[phrase_name_].text += " " + l; break;
      case Block::section: section_line(l, ws, ln); break;
      default: fail(song_, ln, "indented line outside an instrument, phrase or section");
    }
  }

  // "channel: events" starts a channel's line in the section; more lines continue it.
  void section_line(const std::string& l, const std::vector<std::string>& ws, int ln) {
    const std::string& w0 = ws[0];
    if (w0.size() > 1 && w0.back() == ':' && song_.channel_index(w0.substr(0, w0.size() - 1)) >= 0) {
      const size_t ch = size_t(song_.channel_index(w0.substr(0, w0.size() - 1)));
      if (!written_.insert(ch).second)
        fail(song_, ln, "channel " + song_.channels[ch].name + " appears twice in section " + section_->name);
      channel_line_ = &section_->lines[ch];
      *channel_line_ = {{l.substr(l.find(':') + 1), ln}, 0};
    } else if (w0.back() == ':') {
      fail(song_, ln, "no channel named '" + w0.substr(0, w0.size() - 1) + "'");
    } else if (channel_line_) {
      channel_line_->source.text += " " + l;
    } else {
      fail(song_, ln, "a section line starts with a channel name and ':'");
    }
  }

  void directive(const std::string& l, const std::vector<std::string>& ws, int ln) {
    const std::string& key = ws[0];
    auto need = [&](size_t n) {
      if (ws.size() < n) fail(song_, ln, key + " needs " + std::to_string(n - 1) + " value(s)");
    };
    if (key == "title") {
      song_.title = l.substr(l.find("title") + 5);
      song_.title.erase(0, song_.title.find_first_not_of(" \t"));
      if (song_.title.size() > 20) fail(song_, ln, "title is longer than 20 characters");
    } else if (key == "tempo") {
      need(2), song_.tempo = parse_int(song_, ln, ws[1], 32, 255, "tempo");
    } else if (key == "speed") {
      need(2), song_.speed = parse_int(song_, ln, ws[1], 1, 31, "speed");
    } else if (key == "global") {
      need(2), song_.global_volume = parse_int(song_, ln, ws[1], 0, 64, "global volume");
    } else if (key == "gain") {
      need(2);
      song_.gain = std::strtod(ws[1].c_str(), nullptr);
      if (song_.gain <= 0 || song_.gain > 2) fail(song_, ln, "gain '" + ws[1] + "' is not a factor from 0 to 2");
    } else if (key == "channels") {
      need(2);
      channels(ws, ln);
    } else if (key == "instrument") {
      need(3);
      instrument(ws, ln);
    } else if (key == "kit") {
      kit(ws, ln);
    } else if (key == "phrase") {
      need(2);
      if (song_.phrases.count(ws[1])) fail(song_, ln, "phrase " + ws[1] + " is defined twice");
      phrase_name_ = ws[1];
      const size_t at = l.find(ws[1]) + ws[1].size();
      song_.phrases[phrase_name_] = {l.substr(at), ln};
      block_ = Block::phrase;
    } else if (key == "section") {
      need(2);
      section(ws, ln);
    } else if (key == "order") {
      order(ws, ln);
    } else if (key == "echo") {
      need(5);
      echo(ws, ln);
    } else {
      fail(song_, ln, "unknown directive '" + key + "'");
    }
  }

  void channels(const std::vector<std::string>& ws, int ln) {
    for (size_t i = 1; i < ws.size(); ++i) {
      std::stringstream ss(ws[i]);
      std::string part;
      Song::Channel ch;
      std::getline(ss, ch.name, ':');
      while (std::getline(ss, part, ':')) {
        if (part == "drum") ch.drum = true;
        else ch.pan = int(std::lround(128 + 1.27 * parse_int(song_, ln, part, -100, 100, "channel panning")));
      }
      if (song_.channel_index(ch.name) >= 0) fail(song_, ln, "channel " + ch.name + " is named twice");
      song_.channels.push_back(ch);
    }
    if (song_.channels.size() > 32) fail(song_, ln, "at most 32 channels");
  }

  void instrument(const std::vector<std::string>& ws, int ln) {
    if (song_.instrument_index(ws[1])) fail(song_, ln, "instrument " + ws[1] + " is defined twice");
    if (!is_known_kind(ws[2])) {
      try {
        is_pitched(ws[2]);
      } catch (const SongError& e) {
        fail(song_, ln, e.what());
      }
    }
    InstrumentDef def;
    def.name = ws[1];
    def.kind = ws[2];
    song_.instruments.push_back(def);
    song_.instrument_lines.push_back(ln);
    add_params(song_.instruments.back(), ws, 3, ln);
    block_ = Block::instrument;
  }

  void kit(const std::vector<std::string>& ws, int ln) {
    for (size_t i = 1; i < ws.size(); ++i) {
      const std::string& w = ws[i];
      if (w.size() < 3 || w[1] != '=') fail(song_, ln, "kit entry '" + w + "' is not letter=instrument[:note[:volume]]");
      std::stringstream ss(w.substr(2));
      std::string name, note, vol;
      std::getline(ss, name, ':'), std::getline(ss, note, ':'), std::getline(ss, vol, ':');
      Song::KitEntry e;
      e.instrument = song_.instrument_index(name);
      if (!e.instrument) fail(song_, ln, "no instrument named '" + name + "'");
      if (!note.empty()) {
        size_t used = 0;
        e.note = parse_note(note, used);
        if (!e.note || used != note.size()) fail(song_, ln, "'" + note + "' is not a note");
      }
      if (!vol.empty()) {
        const int hi = hex_digit(vol[0]), lo = vol.size() == 2 ? hex_digit(vol[1]) : -1;
        if (hi < 0 || lo < 0 || hi * 16 + lo > 0x40) fail(song_, ln, "kit volume '" + vol + "' is not hex 00..40");
        e.volume = hi * 16 + lo;
      }
      song_.kit[w[0]] = e;
    }
  }

  // section NAME [ROWS] [like MODEL [+N|-N]]
  void section(const std::vector<std::string>& ws, int ln) {
    if (song_.section_index(ws[1]) >= 0) fail(song_, ln, "section " + ws[1] + " is defined twice");
    Song::Section s;
    s.name = ws[1];
    s.line = ln;
    size_t i = 2;
    if (i < ws.size() && std::isdigit(uint8_t(ws[i][0]))) s.rows = parse_int(song_, ln, ws[i++], 1, 256, "row count");
    if (i < ws.size()) {
      if (ws[i] != "like" || i + 1 >= ws.size()) fail(song_, ln, "after the row count write: like <section> [+N|-N]");
      const int model = song_.section_index(ws[i + 1]);
      if (model < 0) fail(song_, ln, "no section named '" + ws[i + 1] + "' before this one");
      int shift = 0;
      if (i + 2 < ws.size())
        shift = parse_int(song_, ln, ws[i + 2][0] == '+' ? ws[i + 2].substr(1) : ws[i + 2], -48, 48, "transposition");
      s.lines = song_.sections[size_t(model)].lines;
      for (auto& [ch, line] : s.lines) line.transpose += shift;
      if (i + 3 < ws.size()) fail(song_, ln, "unexpected '" + ws[i + 3] + "'");
    }
    song_.sections.push_back(s);
    section_ = &song_.sections.back();
    channel_line_ = nullptr;
    written_.clear();
    block_ = Block::section;
  }

  void order(const std::vector<std::string>& ws, int ln) {
    for (size_t i = 1; i < ws.size(); ++i) {
      std::string name = ws[i];
      int times = 1;
      const size_t star = name.find('*');
      if (star != std::string::npos) {
        times = parse_int(song_, ln, name.substr(star + 1), 1, 256, "repeat count");
        name = name.substr(0, star);
      }
      for (int k = 0; k < times; ++k) order_names_.push_back({name, ln});
    }
  }

  // echo FROM TO DELAY VOLUME [TRANSPOSE]
  void echo(const std::vector<std::string>& ws, int ln) {
    Song::Echo e;
    const int from = song_.channel_index(ws[1]), to = song_.channel_index(ws[2]);
    if (from < 0 || to < 0) fail(song_, ln, "echo names a channel that does not exist");
    e.from = size_t(from), e.to = size_t(to);
    e.delay_rows = parse_int(song_, ln, ws[3], 1, 64, "echo delay");
    e.volume = std::strtod(ws[4].c_str(), nullptr);
    if (e.volume <= 0 || e.volume > 1) fail(song_, ln, "echo volume '" + ws[4] + "' is not a fraction from 0 to 1");
    if (ws.size() > 5)
      e.transpose = parse_int(song_, ln, ws[5][0] == '+' ? ws[5].substr(1) : ws[5], -48, 48, "echo transposition");
    song_.echoes.push_back(e);
  }

  Song song_;
  Block block_ = Block::none;
  Song::Section* section_ = nullptr;    // the section being read
  Song::Line* channel_line_ = nullptr;  // its channel line being read
  std::string phrase_name_;             // the phrase being read
  std::set<size_t> written_;            // channels the current section writes itself
  std::vector<std::pair<std::string, int>> order_names_;
};

}  // namespace

Song parse_song(const std::string& text, const std::string& file) {
  const std::vector<std::string> lines = source_lines(text);
  SongParser parser(file);
  for (size_t li = 0; li < lines.size(); ++li) parser.line(lines[li], int(li) + 1);
  return parser.finish(int(lines.size()));
}

namespace {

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

}  // namespace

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
      for (const auto& [ch, line] : s.lines) by_channel[ch] = expand_line(song, line, s.rows, song.channels[ch].drum);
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
        if (c.note == xm::kNoteOff) sounding = 0;
        else if (c.note && c.instrument) sounding = c.instrument, since_line = s.lines.at(ch).source.line;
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
          if (c.note == xm::kNoteOff) sounding[ch] = 0;
          else if (c.note && c.instrument) sounding[ch] = c.instrument, since[ch] = now;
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
      if (from[e.to] >= 0) from[e.to] = from[e.from] < 0 ? -1 : std::max(from[e.to], from[e.from] + e.delay_rows);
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
      xm::Cell& dst = entries[rows[k + size_t(e.delay_rows)].first].at(rows[k + size_t(e.delay_rows)].second, int(e.to), int(nch));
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
    for (size_t ch = 0; ch < nch; ++ch) sounds |= p0.at(0, int(ch), int(nch)).note > 0 && p0.at(0, int(ch), int(nch)).note < 97;
    if (!sounds)
      throw SongError(song.file + ":" + std::to_string(song.sections[song.order[0]].line) +
                      ": the first row of the song must sound a note (players keep the previous song's tempo until one sounds)");
    if (song.global_volume >= 0) {
      bool placed = false;
      for (size_t ch = nch; ch-- > 0 && !placed;) {
        xm::Cell& c = p0.at(0, int(ch), int(nch));
        if (c.effect == 0 && c.param == 0) c.effect = 16, c.param = uint8_t(song.global_volume), placed = true;
      }
      if (!placed) throw SongError(song.file + ": no free effect on the first row for the global volume");
    }
  }
  return entries;
}

xm::Module compile_song(const Song& song, Layout* layout) {
  xm::Module m;
  m.name = song.title;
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
  each_volume([&](xm::Cell& c, int i) { loudest[size_t(i - 1)] = std::max(loudest[size_t(i - 1)], c.volume - 0x10); });
  std::vector<double> gain(song.instruments.size(), song.gain), makeup(song.instruments.size(), 1.0);
  for (size_t i = 0; i < gain.size(); ++i)
    if (loudest[i] > 0 && loudest[i] * song.gain > kLoudestVolume) {
      gain[i] = kLoudestVolume / loudest[i];
      makeup[i] = std::min(song.gain / gain[i], kMostMakeUp);
    }
  auto scaled = [&](int v, int instrument) {
    const double g = instrument > 0 && size_t(instrument) <= gain.size() ? gain[size_t(instrument - 1)] : song.gain;
    return uint8_t(std::clamp<long>(std::lround(v * g), 0, 64));
  };
  each_volume([&](xm::Cell& c, int i) { c.volume = uint8_t(0x10 + scaled(c.volume - 0x10, i)); });
  const double ticks_per_second = song.tempo * 2.0 / 5.0;
  const std::vector<bool> swelled = swell_attacks(song, entries, ticks_per_second, scaled);
  const std::vector<int> own_pan = instrument_pans(song, entries);
  fade_before_new_notes(song, entries, scaled);
  for (const xm::Pattern& p : entries) {
    for (const xm::Cell& c : p.cells)
      if (c.instrument && c.note && c.note < 97) used[size_t(c.instrument - 1)].set(size_t(c.note - 1));
    size_t found = m.patterns.size();
    for (size_t i = 0; i < m.patterns.size(); ++i)
      if (m.patterns[i].rows == p.rows && m.patterns[i].cells == p.cells) found = i;
    if (found == m.patterns.size()) m.patterns.push_back(p);
    if (m.patterns.size() > 256) throw SongError(song.file + ": more than 256 different patterns");
    m.orders.push_back(uint8_t(found));
  }
  for (size_t i = 0; i < song.instruments.size(); ++i) {
    try {
      m.instruments.push_back(build_instrument(song.instruments[i], used[i], ticks_per_second, swelled[i], makeup[i]));
      for (xm::Sample& smp : m.instruments.back().samples) {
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
    t.row_seconds_at_entry_start.push_back(speed * 2.5 / tempo);
    for (int r = 0; r < p.rows; ++r) {
      for (int ch = 0; ch < module.channels; ++ch) {
        const xm::Cell& c = p.cells[size_t(r) * module.channels + size_t(ch)];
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
