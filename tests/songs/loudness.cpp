/*
 * Measures how loud a 16-bit stereo render is and how a song's late section compares with its
 * choruses. The curve, the range and the loudest 3 s all start from K-weighted power in blocks of
 * a tenth of a second, which they average over longer windows. The height of the late section
 * depends on two lists with one index, the section name and the start time of each order entry; a
 * negative start marks an entry that is never reached.
 */
#include "loudness.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "analysis.h"
#include "players.h"
#include "songc/song.h"

namespace songs {
namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

// The constant is the offset of the LUFS scale. The lower limit on power makes silence read about
// -200.7 instead of minus infinity.
double loudness_of(double power) { return -0.691 + 10 * std::log10(std::max(power, 1e-20)); }

size_t frame_at(double seconds) { return static_cast<size_t>(std::max(0.0, seconds) * kRate); }

// The loudest 3 s (taken every 0.1 s) between two frames, LUFS.
double loudest_short_term(const std::vector<int16_t>& stereo, size_t from, size_t to) {
  to = std::min(to, stereo.size() / 2);
  if (to <= from) return -200;
  // The stretch is copied out so that the weighting sees nothing from before it, and a loud
  // passage just ahead cannot raise the result.
  const std::vector<int16_t> part(stereo.begin() + static_cast<std::ptrdiff_t>(2 * from),
                                  stereo.begin() + static_cast<std::ptrdiff_t>(2 * to));
  const std::vector<double> power = k_weighted_power(part, kRate / 10);
  // A running sum over 30 blocks: the first full window ends at block 29, and from block 30 on the
  // oldest one is dropped. With fewer than 30 blocks no window is complete and the result stays
  // -200.
  double sum = 0, loudest = -200;
  for (size_t i = 0; i < power.size(); ++i) {
    sum += power[i];
    if (i >= 30) sum -= power[i - 30];
    if (i >= 29) loudest = std::max(loudest, loudness_of(sum / 30));
  }
  return loudest;
}

}  // namespace

// Estimates the peak of the continuous signal, which can rise above every sample, by interpolating
// three points between each pair of neighbours.
double true_peak_dbtp(const std::vector<int16_t>& stereo) {
  constexpr int kUp = 4, kTaps = 48;
  // the interpolator of each phase between samples: a Blackman-windowed sinc
  double h[kUp][kTaps];
  for (int p = 0; p < kUp; ++p)
    for (int k = 0; k < kTaps; ++k) {
      // Tap 23 is the sample at or just before the wanted point, and p / 4 is how far the point
      // lies past it. For p = 2 the taps 23 and 24 are at -0.5 and +0.5, so both neighbours weigh
      // the same.
      const double x = double(k - kTaps / 2 + 1) - double(p) / kUp;  // distance from the sample
      const double s = x == 0 ? 1 : std::sin(kPi * x) / (kPi * x);
      const double n = (x + kTaps / 2.0) / kTaps;
      const double w = 0.42 - 0.5 * std::cos(2 * kPi * n) + 0.08 * std::cos(4 * kPi * n);
      h[p][k] = s * w;
    }
  const size_t frames = stereo.size() / 2;
  double peak = 0;
  for (int c = 0; c < 2; ++c) {
    // 24 zeros on each side let the 48-tap window centre on the first and last samples too.
    std::vector<float> x(frames + kTaps, 0.0f);
    for (size_t f = 0; f < frames; ++f) x[f + kTaps / 2] = float(stereo[2 * f + size_t(c)]);
    for (size_t f = 0; f + kTaps <= x.size(); ++f) {
      // Phase 0 falls on the sample itself and needs no filter, so the loop below starts at phase
      // 1.
      peak = std::max(peak, double(std::abs(x[f + kTaps / 2 - 1])));
      for (int p = 1; p < kUp; ++p) {
        double y = 0;
        for (int k = 0; k < kTaps; ++k) y += h[p][k] * x[f + size_t(k)];
        peak = std::max(peak, std::abs(y));
      }
    }
  }
  // The lower limit of one sample step keeps the logarithm finite: silence reads about -90.3 dBTP.
  return 20 * std::log10(std::max(peak, 1.0) / 32768.0);
}

std::vector<double> loudness_curve(const std::vector<int16_t>& stereo, double every_seconds) {
  const size_t step = kRate / 10, per = size_t(std::lround(every_seconds * 10));
  const std::vector<double> power = k_weighted_power(stereo, step);
  std::vector<double> curve;
  // A remainder under 10 blocks (1 s) gets no figure; a longer one is averaged over its own
  // length. At 3 s a figure, 75 blocks give three, the last over 15 blocks, while 65 blocks give
  // two.
  for (size_t i = 0; i + 10 <= power.size(); i += per) {
    const size_t n = std::min(per, power.size() - i);
    double sum = 0;
    for (size_t k = 0; k < n; ++k) sum += power[i + k];
    curve.push_back(loudness_of(sum / double(n)));
  }
  return curve;
}

// The spread in LU between the 10th and 95th percentiles of the 3 s levels, after two gates.
// Returns 0 when the sound is shorter than 3 s or no window is above -70 LUFS.
double loudness_range(const std::vector<int16_t>& stereo) {
  const std::vector<double> power = k_weighted_power(stereo, kRate / 10);
  std::vector<double> blocks;  // 3 s each, every 0.1 s
  double sum = 0;
  for (size_t i = 0; i < power.size(); ++i) {
    sum += power[i];
    if (i >= 30) sum -= power[i - 30];
    if (i >= 29) blocks.push_back(sum / 30);
  }
  std::vector<double> kept;
  double mean = 0;
  for (double z : blocks)
    if (loudness_of(z) > -70) kept.push_back(z), mean += z;
  if (kept.empty()) return 0;
  // The mean is taken over powers, not decibels. The loudest kept window is never below that mean,
  // so it passes a gate 20 LU lower and levels cannot be empty.
  const double gate = loudness_of(mean / double(kept.size())) - 20;
  std::vector<double> levels;
  for (double z : kept)
    if (loudness_of(z) > gate) levels.push_back(loudness_of(z));
  std::sort(levels.begin(), levels.end());
  auto at = [&](double q) {
    // Picks the nearest rank without interpolating: of 21 sorted levels, 0.95 gives index 19 and
    // 0.10 gives index 2.
    return levels[std::min(levels.size() - 1, size_t(q * double(levels.size() - 1) + 0.5))];
  };
  return at(0.95) - at(0.10);
}

// Level, range, peak and curve come from the libmikmod render alone; the libopenmpt render only
// supplies a click count to compare with.
MixReport analyse_mix(const std::string& module_path) {
  MixReport r;
  const std::vector<char> xm = read_bytes(module_path);
  const Render mik = render_mikmod(xm), mpt = render_openmpt(xm);
  r.seconds = double(mik.stereo.size() / 2) / kRate;
  r.lufs = integrated_lufs(mik.stereo);
  r.range_lu = loudness_range(mik.stereo);
  r.true_peak_dbtp = true_peak_dbtp(mik.stereo);
  r.curve = loudness_curve(mik.stereo);
  r.clicks_mikmod = count_clicks(mik.stereo);
  r.clicks_openmpt = count_clicks(mpt.stereo);
  return r;
}

const LateSection* late_section_of(const std::string& module_path) {
  static const std::map<std::string, LateSection> kLate = {
      {"youreyes",
       {{"chorus7", "chorus8"}, {"chorus1", "chorus2", "chorus3", "chorus4", "chorus5", "chorus6"}}},
      {"eastern", {{"a7", "a8"}, {"a1", "a2", "a3", "a4", "a5", "a6"}}},
      {"onthengt", {{"a4", "a4b"}, {"a1", "a1b", "a2", "a2b", "a3", "a3b"}}},
      {"weeping", {{"c3"}, {"c1"}}},
      {"shadows", {{"c5", "c6"}, {"c1", "c2", "c3", "c4"}}},
      {"images", {{"top5", "top6"}, {"chorus1", "chorus2", "chorus3", "chorus4", "chorus5", "chorus6"}}},
  };
  // The key is the file name without directory or extension, so "disk/shadows.xm" finds "shadows".
  // The result points into the static table: it stays valid for the whole run, must not be freed,
  // and is null for a name not listed.
  std::string name = module_path.substr(module_path.find_last_of('/') + 1);
  name = name.substr(0, name.rfind('.'));
  const auto it = kLate.find(name);
  return it == kLate.end() ? nullptr : &it->second;
}

Height late_height(const std::vector<int16_t>& stereo, const std::vector<std::string>& entry_sections,
                   const std::vector<double>& entry_starts, const LateSection& late) {
  const size_t n = std::min(entry_sections.size(), entry_starts.size());
  const double end = double(stereo.size() / 2) / kRate;
  // An entry ends where the next one starts, or at the end of the render when it is the last or
  // the next is never reached.
  auto entry_end = [&](size_t e) {
    return e + 1 < n && entry_starts[e + 1] >= 0 ? entry_starts[e + 1] : end;
  };
  // the last run of the late section's entries in the order list
  size_t first = n;
  // Later matches overwrite earlier ones, so the last run wins. With no match, or an empty list of
  // entries, first stays n and the check below throws.
  for (size_t e = 0; e + late.entries.size() <= n && !late.entries.empty(); ++e)
    if (std::equal(late.entries.begin(), late.entries.end(),
                   entry_sections.begin() + static_cast<std::ptrdiff_t>(e)))
      first = e;
  std::string names;
  for (const std::string& s : late.entries) names += (names.empty() ? "" : " ") + s;
  if (first == n) throw std::runtime_error("the order list has no run of entries " + names);
  const size_t last = first + late.entries.size() - 1;
  Height h;
  h.from = entry_starts[first], h.to = entry_end(last);
  if (h.from < 0) throw std::runtime_error("the late section " + names + " is never reached");
  h.lufs = integrated_lufs(stereo, frame_at(h.from), frame_at(h.to));
  const double late_short = loudest_short_term(stereo, frame_at(h.from), frame_at(h.to));
  double sum = 0, chorus_short = -200;
  // Only choruses before the late section count. A section that occurs several times in the order
  // counts each time it is reached.
  for (size_t e = 0; e < first; ++e) {
    if (std::find(late.choruses.begin(), late.choruses.end(), entry_sections[e]) == late.choruses.end() ||
        entry_starts[e] < 0)
      continue;
    // Averages the LUFS figures themselves, so a short chorus weighs as much as a long one.
    // Choruses at -12 and -10 average -11, and a late section at -9 then stands +2 LU above them.
    sum += integrated_lufs(stereo, frame_at(entry_starts[e]), frame_at(entry_end(e)));
    chorus_short =
        std::max(chorus_short, loudest_short_term(stereo, frame_at(entry_starts[e]), frame_at(entry_end(e))));
    ++h.choruses;
  }
  if (!h.choruses) throw std::runtime_error("no chorus plays before the late section " + names);
  h.choruses_lufs = sum / h.choruses;
  h.lu = h.lufs - h.choruses_lufs;
  // Unlike lu, this compares with the loudest chorus, not with their mean.
  h.short_term_lu = late_short - chorus_short;
  return h;
}

std::vector<std::string> entry_sections_of(const std::string& song_path) {
  std::ifstream in(song_path, std::ios::binary);
  if (!in) throw songc::SongError(song_path + ": cannot open the song source");
  std::stringstream ss;
  ss << in.rdbuf();
  const songc::Song song = songc::parse_song(ss.str(), song_path);
  std::vector<std::string> names;
  for (size_t s : song.order) names.push_back(song.sections[s].name);
  // One name more than the order list has. A caller that sizes entry_starts_of by this list also
  // gets the start of that extra entry, which, if reached, ends the last section before the
  // ring-out.
  names.push_back("(ring-out)");
  return names;
}

std::vector<double> entry_starts_of(const Render& render, size_t entries) {
  std::vector<double> starts;
  for (size_t e = 0; e < entries; ++e) starts.push_back(render.at(static_cast<int>(e), 0));
  return starts;
}

}  // namespace songs
