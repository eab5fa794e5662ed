/*
 * Works out from a song's source when each note is due, then measures how MikMod and libopenmpt
 * play the compiled module. The map built from the source holds notes, entry start times and the
 * stretches where a channel should be empty. The analysis renders the whole mix and then each
 * channel alone through both players, and compares level, balance, clicks, note starts and chord
 * changes. The map must describe the same module that is analysed, because entries, rows and
 * channels are matched by index alone. The loudness filters, level curves and order statistics
 * underneath hold no shared state.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "players.h"
#include "songc/song.h"

namespace songs {
namespace {

constexpr int kRate = 44100;
constexpr double kQuietDbfs = -60;  // below this a solo channel counts as silent
constexpr double kFloorDbfs = -50;  // levels compared only above this

// The 1e-9 floor keeps log10 away from zero, so digital silence comes out at about -270 dB rather
// than minus infinity.
double db_of_amplitude(double a) { return 20 * std::log10(std::max(a, 1e-9) / 32768.0); }

// RMS of the mono sum in frames, in dBFS.
std::vector<double> rms_db(const std::vector<int16_t>& stereo, size_t frame) {
  const size_t frames = stereo.size() / 2;
  // The extra bin takes the frames left over after the last whole one. It is still divided by a
  // full frame's length, so a partly filled last bin reads low. The frame length must not be zero.
  std::vector<double> sum(frames / frame + 1, 0.0);
  for (size_t f = 0; f < frames; ++f) {
    const double m = 0.5 * (double(stereo[2 * f]) + stereo[2 * f + 1]);
    sum[f / frame] += m * m;
  }
  for (double& v : sum) v = db_of_amplitude(std::sqrt(v / double(frame)));
  return sum;
}

// Takes its own copy because nth_element reorders the values. With an even count it gives the
// upper of the two middle values, so 1, 2, 3, 4 gives 3; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  // The index is clamped so that q = 1 still lands on the last value. Ten values at q = 0.9 give
  // index 9, the largest.
  const size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

// The level of the mono sum over the 5 ms up to each millisecond (linear RMS).
std::vector<double> level_ms(const std::vector<int16_t>& stereo) {
  const size_t ms = kRate / 1000, frames = stereo.size() / 2;
  std::vector<double> power(frames / ms + 1, 0.0), out(power.size(), 0.0);
  for (size_t f = 0; f < frames; ++f) {
    const double m = 0.5 * (double(stereo[2 * f]) + stereo[2 * f + 1]);
    power[f / ms] += m * m / double(ms);
  }
  for (size_t i = 0; i < power.size(); ++i) {
    double sum = 0;
    // The first four entries have fewer than five slots behind them but are still divided by 5, so
    // the curve ramps up from the start of the render.
    for (size_t k = 0; k < 5 && k <= i; ++k) sum += power[i - k];
    out[i] = std::sqrt(sum / 5);
  }
  return out;
}

// When the note at `at` is heard: the first millisecond from 5 ms before it that comes within
// 12 dB of the peak of the note's start (up to `until`). Negative when the note cannot be timed:
// too quiet, or (with `quiet_before`) rising out of something already near its level.
double onset_seconds(const std::vector<double>& level, double at, double until, bool quiet_before) {
  const long t = long(std::lround(at * 1000));
  // The search window is at least 10 ms long even when the next note follows at once, and it is
  // clamped to the last entry of the curve.
  const long b = std::min(long(level.size()) - 1, long(std::lround(std::max(until, at + 0.01) * 1000)));
  // The lower limit of 10 keeps the look-back to t - 8 below from going under index 0.
  if (t < 10 || b <= t) return -1;
  long peak_at = t;
  for (long i = t; i <= b; ++i)
    if (level[size_t(i)] > level[size_t(peak_at)]) peak_at = i;
  const double peak = level[size_t(peak_at)];
  if (db_of_amplitude(peak) < kFloorDbfs) return -1;
  // Levels are linear, so peak / 8 is about 18 dB under the peak. The check covers t - 8 to t - 3
  // and stops short of the note, where its own attack may already show.
  if (quiet_before)
    for (long i = t - 8; i < t - 2; ++i)
      if (level[size_t(i)] > peak / 8) return -1;
  for (long i = t - 5; i <= peak_at; ++i)
    if (level[size_t(i)] >= peak / 4) return double(i) / 1000;
  return double(peak_at) / 1000;
}

// A second-order filter whose coefficients are already divided by a0. It remembers its last two
// inputs and outputs, so each audio channel and each stage needs its own instance, fed in sample
// order.
struct Biquad {
  double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    return y;
  }
};

// The two stages of K-weighting, drawn for 44.1 kHz from their analogue shapes: a +4 dB shelf
// above about 1.7 kHz and a high-pass at 38 Hz.
std::pair<Biquad, Biquad> k_weighting() {
  const double pi = 3.14159265358979323846;
  // The gain is divided by 40 rather than 20 because A is the square root of the shelf's amplitude
  // gain, as the shelf formulas below expect.
  double w = 2 * pi * 1681.974450955533 / kRate, A = std::pow(10.0, 3.999843853973347 / 40);
  double alpha = std::sin(w) / (2 * 0.7071752369554196), c = std::cos(w), sa = 2 * std::sqrt(A) * alpha;
  double a0 = (A + 1) - (A - 1) * c + sa;
  Biquad shelf{A * ((A + 1) + (A - 1) * c + sa) / a0, -2 * A * ((A - 1) + (A + 1) * c) / a0,
               A * ((A + 1) + (A - 1) * c - sa) / a0, 2 * ((A - 1) - (A + 1) * c) / a0,
               ((A + 1) - (A - 1) * c - sa) / a0};
  // The working variables are reused for the second stage, so the shelf has to be complete before
  // this line.
  w = 2 * pi * 38.13547087602444 / kRate, c = std::cos(w), alpha = std::sin(w) / (2 * 0.5003270373238773);
  a0 = 1 + alpha;
  Biquad hp{(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
  return {shelf, hp};
}

}  // namespace

// Gated loudness of a range of frames, with -200 standing for nothing measurable. The filters
// start from rest at from_frame, so sound before the range has no influence on the result.
double integrated_lufs(const std::vector<int16_t>& stereo, size_t from_frame, size_t to_frame) {
  const size_t frames = std::min(stereo.size() / 2, to_frame);
  if (from_frame >= frames) return -200;
  auto [s0, h0] = k_weighting();
  auto [s1, h1] = k_weighting();
  const size_t step = kRate / 10;  // 100 ms: blocks of four steps overlap by three
  std::vector<double> steps;
  double acc = 0;
  for (size_t f = from_frame; f < frames; ++f) {
    const double l = h0.run(s0.run(stereo[2 * f] / 32768.0)), r = h1.run(s1.run(stereo[2 * f + 1] / 32768.0));
    acc += l * l + r * r;
    // Only whole steps are kept; a tail shorter than 100 ms is dropped.
    if ((f - from_frame + 1) % step == 0) steps.push_back(acc / double(step)), acc = 0;
  }
  std::vector<double> blocks;
  for (size_t i = 3; i < steps.size(); ++i)
    blocks.push_back((steps[i] + steps[i - 1] + steps[i - 2] + steps[i - 3]) / 4);
  // Fewer than four steps make no block, so a range of 100 to 399 ms is averaged without gating,
  // and a shorter one gives -200.
  if (blocks.empty()) {  // shorter than a block: the plain mean
    double z = 0;
    for (double v : steps) z += v;
    return steps.empty() ? -200 : -0.691 + 10 * std::log10(std::max(z / double(steps.size()), 1e-20));
  }
  auto loud = [](double z) { return -0.691 + 10 * std::log10(std::max(z, 1e-20)); };
  double sum = 0;
  size_t n = 0;
  for (double z : blocks)
    if (loud(z) > -70) sum += z, ++n;
  if (!n) return -200;
  // The second gate lies 10 dB under the mean of the blocks that passed -70. With one block at -20
  // and one at -50, the mean is about -23 and the gate about -33, so the second block drops out
  // and the result is -20.
  const double relative = loud(sum / double(n)) - 10;
  sum = 0, n = 0;
  for (double z : blocks)
    if (loud(z) > -70 && loud(z) > relative) sum += z, ++n;
  return n ? loud(sum / double(n)) : -200;
}

int count_clicks(const std::vector<int16_t>& stereo) { return int(click_frames(stereo).size()); }

std::vector<size_t> click_frames(const std::vector<int16_t>& stereo) {
  // a click: a jump in the slope (second difference) of the mono sum 20 dB above the slope's
  // own level over the 10 ms around it, and above -40 dBFS; events closer than 10 ms are one
  const size_t frames = stereo.size() / 2;
  std::vector<size_t> clicks;
  if (frames < 1000) return clicks;
  // The running sum of squares gives the energy of any window by one subtraction, so the cost per
  // frame does not depend on the window's length.
  std::vector<double> d2(frames, 0.0), prefix(frames + 1, 0.0);
  auto mono = [&](size_t f) { return 0.5 * (double(stereo[2 * f]) + stereo[2 * f + 1]); };
  for (size_t f = 2; f < frames; ++f) d2[f] = mono(f) - 2 * mono(f - 1) + mono(f - 2);
  for (size_t f = 0; f < frames; ++f) prefix[f + 1] = prefix[f] + d2[f] * d2[f];
  const size_t half = 220, near = 4;
  size_t last = 0;
  bool any = false;
  for (size_t f = half; f + half < frames; ++f) {
    const double v = d2[f] * d2[f];
    if (v < 300.0 * 300.0) continue;
    // The four frames on each side of f, and f itself, are taken out so that a click does not
    // raise the level it is judged against. That leaves 440 - 9 = 431 frames, the divisor on the
    // next line.
    const double around = prefix[f + half] - prefix[f - half] - (prefix[f + near + 1] - prefix[f - near]);
    const double local = around / double(2 * half - 2 * near - 1);
    // The values are squared, so a factor of 100 is 20 dB.
    if (v > 100 * local && (!any || f - last > size_t(kRate / 100))) {
      clicks.push_back(f);
      last = f;
      any = true;
    } else if (v > 100 * local) {
      // A suppressed event still moves the mark, so a chain of close events counts once. Events at
      // frames 1000, 1300 and 1600 give only 1000; without this, 1600 would be 600 frames from the
      // mark and count again.
      last = f;
    }
  }
  return clicks;
}

// Compiles the song and walks its order list from first to last, adding up row lengths. Times
// belong to entries, not patterns, so a pattern used twice gets two sets of notes. Throws
// SongError when the source cannot be opened.
SongMap map_song(const std::string& song_path) {
  std::ifstream in(song_path, std::ios::binary);
  if (!in) throw songc::SongError(song_path + ": cannot open the song source");
  std::stringstream ss;
  ss << in.rdbuf();
  const songc::Song song = songc::parse_song(ss.str(), song_path);
  songc::Layout layout;
  const xm::Module m = songc::compile_song(song, &layout);
  SongMap map;
  map.module_bytes = xm::write(m);
  map.warnings = layout.warnings;
  map.entry_sections = layout.entry_sections;
  for (const auto& c : song.channels) map.channel_names.push_back(c.name);
  const int nch = m.channels;
  int speed = m.speed, tempo = m.tempo;
  double now = 0;
  std::vector<int> instrument(size_t(nch), 0);
  std::vector<std::vector<double>> row_start;
  for (size_t e = 0; e < m.orders.size(); ++e) {
    const xm::Pattern& p = m.patterns[m.orders[e]];
    map.entry_start_seconds.push_back(now);
    row_start.emplace_back();
    for (int r = 0; r < p.rows; ++r) {
      // The whole row is scanned for speed and tempo before any note is timed, since a change in a
      // late channel also applies to this row's length and delays. If several channels set the
      // same one, the last wins.
      for (int ch = 0; ch < nch; ++ch) {
        const xm::Cell& c = p.cells[size_t(r) * size_t(nch) + size_t(ch)];
        if (c.effect == 0xF && c.param) (c.param < 32 ? speed : tempo) = c.param;
      }
      // At tempo 125 a tick is 20 ms, so a row at speed 6 lasts 120 ms.
      const double tick = 2.5 / tempo;
      row_start.back().push_back(now);
      for (int ch = 0; ch < nch && ch < int(song.channels.size()); ++ch) {
        const xm::Cell& c = p.cells[size_t(r) * size_t(nch) + size_t(ch)];
        // Remembered before the note test, so a cell with an instrument but no note still sets the
        // instrument for later notes in that channel.
        if (c.instrument) instrument[size_t(ch)] = c.instrument;
        // Values above 96 are not notes (97 is key-off in XM), and a note before any instrument
        // has nothing to play.
        if (!c.note || c.note > 96 || !instrument[size_t(ch)]) continue;
        SongMap::Note n;
        n.channel = ch;
        // Effect ED3 gives a delay of 3 ticks, 60 ms at tempo 125.
        const int delay = c.effect == 0xE && (c.param >> 4) == 0xD ? c.param & 0xF : 0;
        n.entry = int(e), n.row = r;
        n.delay_seconds = delay * tick;
        n.seconds = now + delay * tick;
        n.pitched = songc::is_pitched(song.instruments[size_t(instrument[size_t(ch)] - 1)].kind);
        // A tone portamento, from the effect or the volume column, without an instrument number
        // moves the sounding note to a new pitch and does not attack again.
        n.slide = !c.instrument && (c.effect == 3 || c.effect == 5 || c.volume >= 0xF0);
        map.notes.push_back(n);
      }
      now += speed * tick;
    }
  }
  map.total_seconds = now;
  // Channels form the outer loop so that the last span stored is the one before this entry in the
  // same channel, which the merge relies on. A channel empty from row 32 of entry 2 and throughout
  // entry 3 gives one span with end_entry 4, one past its last entry.
  for (size_t ch = 0; ch < song.channels.size(); ++ch) {
    for (size_t e = 0; e < layout.empty_from_row.size(); ++e) {
      const int from = layout.empty_from_row[e][ch];
      if (from < 0) continue;
      const double end =
          e + 1 < map.entry_start_seconds.size() ? map.entry_start_seconds[e + 1] : map.total_seconds;
      std::vector<SongMap::Span>& spans = map.empty_spans;
      if (!spans.empty() && spans.back().channel == int(ch) && from == 0 &&
          std::abs(spans.back().to - map.entry_start_seconds[e]) < 1e-9)
        spans.back().to = end, spans.back().end_entry = int(e) + 1;  // runs on into the next entry
      else
        spans.push_back(
            {int(ch), int(e), from, int(e) + 1, row_start[e][size_t(from)], end, layout.entry_sections[e]});
    }
  }
  return map;
}

SongReport analyse(const std::string& module_path, const SongMap& map) {
  SongReport rep;
  const std::vector<char> xm = read_bytes(module_path);
  rep.module_bytes = xm.size();
  const Render whole_mik = render_mikmod(xm), whole_mpt = render_openmpt(xm);
  const std::vector<int16_t>& mix_mik = whole_mik.stereo;
  const std::vector<int16_t>& mix_mpt = whole_mpt.stereo;
  rep.seconds = double(mix_mik.size() / 2) / kRate;
  rep.peak_dbfs = measure(mix_mik).peak_dbfs;
  rep.lufs = integrated_lufs(mix_mik);
  rep.mix_clicks_mikmod = count_clicks(mix_mik);
  rep.mix_clicks_openmpt = count_clicks(mix_mpt);
  for (size_t e = 0; e < map.entry_start_seconds.size(); ++e) {
    SectionLevel s;
    s.entry = int(e);
    s.section = map.entry_sections[e];
    s.from = map.entry_start_seconds[e];
    s.to = e + 1 < map.entry_start_seconds.size() ? map.entry_start_seconds[e + 1] : map.total_seconds;
    s.lufs = integrated_lufs(mix_mik, size_t(s.from * kRate), size_t(s.to * kRate));
    rep.sections.push_back(s);
  }
  // the players' own gains differ: compare levels after taking out the whole mix's difference.
  // Levels are compared above a floor that follows the song's loudness (30.5 dB under it: -50
  // dBFS for a song at -19.5 LUFS), so that a louder song is not judged on more of its quiet
  // tails than a softer one
  const double level_floor = rep.lufs - 30.5;
  const size_t frame = kRate / 50;  // 20 ms
  const std::vector<double> mix_a = rms_db(mix_mik, frame), mix_b = rms_db(mix_mpt, frame);
  std::vector<double> diffs;
  for (size_t i = 0; i < std::min(mix_a.size(), mix_b.size()); ++i)
    if (mix_b[i] > level_floor + 10) diffs.push_back(mix_a[i] - mix_b[i]);
  // Positive when MikMod is the louder. The median keeps a few windows where the players differ
  // strongly from shifting the correction used for each channel.
  const double gain_db = median(diffs);

  for (size_t ch = 0; ch < map.channel_names.size(); ++ch) {
    ChannelReport cr;
    cr.name = map.channel_names[ch];
    const std::vector<char> solo = solo_module(xm, int(ch));
    const Render ra = render_mikmod(solo), rb = render_openmpt(solo);
    const std::vector<int16_t>& a = ra.stereo;
    const std::vector<int16_t>& b = rb.stereo;
    const std::vector<double> la = rms_db(a, frame), lb = rms_db(b, frame);
    const std::vector<double> ea = level_ms(a), eb = level_ms(b);
    std::vector<double> d;
    for (size_t i = 0; i < std::min(la.size(), lb.size()); ++i)
      if (lb[i] > level_floor) d.push_back(la[i] - lb[i] - gain_db);
    cr.sounds = !d.empty();
    cr.level_offset_db = median(d);
    // The offset must be taken before this line, which overwrites the differences with their
    // distances from it.
    for (double& v : d) v = std::abs(v - cr.level_offset_db);
    cr.level_spread_db = percentile(d, 0.9);
    cr.clicks_mikmod = count_clicks(a);
    cr.clicks_openmpt = count_clicks(b);
    auto balance = [](const std::vector<int16_t>& s) {
      double l = 0, r = 0;
      for (size_t f = 0; f + 1 < s.size(); f += 2) l += double(s[f]) * s[f], r += double(s[f + 1]) * s[f + 1];
      // Positive leans left. The floor of 1 makes a silent channel read 0 dB.
      return 10 * std::log10(std::max(l, 1.0) / std::max(r, 1.0));
    };
    cr.balance_mikmod_db = balance(a);
    cr.balance_openmpt_db = balance(b);

    std::vector<const SongMap::Note*> notes;
    for (const SongMap::Note& n : map.notes)
      if (n.channel == int(ch)) notes.push_back(&n);
    // each player's own clock: a note is timed from the moment that player reached its row
    auto when = [](const Render& r, const SongMap::Note& n) {
      const double t = r.at(n.entry, n.row);
      return t < 0 ? -1 : t + n.delay_seconds;
    };
    for (size_t k = 0; k < notes.size(); ++k) {
      const SongMap::Note& n = *notes[k];
      // The notes were stored in row order, so the next one in this list is the next in the
      // channel. The last note is given one second.
      const double gap = k + 1 < notes.size() ? notes[k + 1]->seconds - n.seconds : 1;
      const double at_a = when(ra, n), at_b = when(rb, n);
      if (at_a < 0 || at_b < 0) continue;
      if (n.pitched && !n.slide) {
        const double span = std::min(gap - 0.001, 0.06);
        // timed where libopenmpt starts the note out of quiet
        const double tb = onset_seconds(eb, at_b, at_b + span, true);
        const double ta = tb < 0 ? -1 : onset_seconds(ea, at_a, at_a + span, false);
        if (ta < 0 || tb < 0) continue;
        ++cr.onsets;
        // Each start is taken relative to its own player's row. If MikMod reaches the row at
        // 10.000 and sounds at 10.004, and libopenmpt does so at 10.020 and 10.021, the result is
        // +3 ms: MikMod is later.
        const double diff_ms = ((ta - at_a) - (tb - at_b)) * 1000;
        if (std::abs(diff_ms) > std::abs(cr.worst_onset_ms))
          cr.worst_onset_ms = diff_ms, cr.worst_onset_at = n.seconds;
      } else if (n.slide) {
        // Counted before the level test, so chord changes too quiet to compare are included.
        ++cr.chord_changes;
        // the level over the chord's first 0.8 s (or up to the next note): a pad's own slow
        // beating, which the players need not draw alike, averages out; a re-attack does not
        const double span = std::min(gap, 0.8);
        double pa = 0, pb = 0;
        size_t frames_in = 0;
        for (double t = 0; t + 0.02 <= span; t += 0.02) {
          const size_t i = size_t((at_a + t) * kRate / double(frame)),
                       j = size_t((at_b + t) * kRate / double(frame));
          if (i >= la.size() || j >= lb.size()) continue;
          pa += std::pow(10.0, la[i] / 10), pb += std::pow(10.0, lb[j] / 10), ++frames_in;
        }
        if (!frames_in || 10 * std::log10(pb / double(frames_in)) <= kFloorDbfs) continue;
        // Half of libopenmpt's power, with no gain difference, gives -3 dB. The floors keep a
        // silent MikMod channel at -99 rather than minus infinity.
        const double dip = std::max(10 * std::log10(std::max(pa, 1e-30) / pb) - gain_db, -99.0);
        if (dip < cr.deepest_dip_db) cr.deepest_dip_db = dip, cr.deepest_dip_at = n.seconds;
      }
    }
    const size_t ms10 = kRate / 100;
    const std::vector<double> la10 = rms_db(a, ms10);
    for (const SongMap::Span& s : map.empty_spans) {
      if (s.channel != int(ch)) continue;
      const double from = ra.at(s.entry, s.row);
      double to = ra.at(s.end_entry, 0);
      if (from < 0) continue;
      // A span that reaches the end of the song has no following entry to look up, so the end of
      // the render closes it.
      if (to < 0) to = double(a.size() / 2) / kRate;
      double sound = 0;
      // Later loud windows overwrite earlier ones, so this measures up to the last sound,
      // including any silence before it. With a span from 12.0 s and a last loud window at index
      // 1234, it gives 12.35 - 12.0 = 0.35 s.
      for (size_t i = size_t(from * 100); i < size_t(to * 100) && i < la10.size(); ++i)
        if (la10[i] > kQuietDbfs) sound = double(i + 1) / 100 - from;
      if (sound > cr.longest_empty_sound_s)
        cr.longest_empty_sound_s = sound, cr.longest_empty_sound_at = s.from;
    }
    // These totals add up the solo renders and are separate from the click counts of the whole
    // mix.
    rep.clicks_mikmod += cr.clicks_mikmod;
    rep.clicks_openmpt += cr.clicks_openmpt;
    if (std::abs(cr.worst_onset_ms) > std::abs(rep.worst_onset_ms)) rep.worst_onset_ms = cr.worst_onset_ms;
    rep.deepest_dip_db = std::min(rep.deepest_dip_db, cr.deepest_dip_db);
    rep.longest_empty_sound_s = std::max(rep.longest_empty_sound_s, cr.longest_empty_sound_s);
    rep.channels.push_back(cr);
  }
  return rep;
}

}  // namespace songs

namespace songs {

// Mean K-weighted power per step, left and right added, in linear units without gating. The
// filters run on across steps, so a step carries over the state left by the one before. An
// incomplete last step is dropped, and step_frames must not be zero.
std::vector<double> k_weighted_power(const std::vector<int16_t>& stereo, size_t step_frames) {
  auto [s0, h0] = k_weighting();
  auto [s1, h1] = k_weighting();
  std::vector<double> steps;
  double acc = 0;
  const size_t frames = stereo.size() / 2;
  for (size_t f = 0; f < frames; ++f) {
    const double l = h0.run(s0.run(stereo[2 * f] / 32768.0)), r = h1.run(s1.run(stereo[2 * f + 1] / 32768.0));
    acc += l * l + r * r;
    if ((f + 1) % step_frames == 0) steps.push_back(acc / double(step_frames)), acc = 0;
  }
  return steps;
}

}  // namespace songs
