/*
 * Renders a song twice in libmikmod, once from the built module and once from its source compiled
 * here at full sample rate, and measures the same quiet stretches of both. The passages come from
 * the song's order list, and their times from the rows of the built module's render; those times
 * are then applied to both renders. Each stretch is cut into overlapping spectra, from which one
 * measure sums the band above 12 kHz and the other takes a low percentile between 1 and 12 kHz.
 */
#include "haze.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

#include "players.h"
#include "songc/song.h"
#include "songc/synth_parts.h"

namespace songs {
namespace {

// A frame lasts about 93 ms and a bin is about 10.8 Hz wide. Frames overlap by half, so sound that
// the window fades at the edge of one frame is near the middle of the next.
constexpr size_t kFrame = 4096, kHop = 2048;
constexpr double kRate = 44100;

// Each spectrum's power by bin (one side, 0..kFrame/2) of the mono sum under a Hann window,
// scaled so that a full-scale sine centred on a bin reads 1 there.
template <typename F>
void each_spectrum(const std::vector<int16_t>& stereo, size_t from, size_t to, F&& f) {
  // Only whole frames are used: a range shorter than 4096 frames gives no spectrum, and both
  // measures then return -200.
  to = std::min(to, stereo.size() / 2);
  std::vector<double> window(kFrame);
  double sum = 0;
  for (size_t i = 0; i < kFrame; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2 * songc::parts::kPi * double(i) / double(kFrame));
    sum += window[i];
  }
  // A sine of amplitude A centred on a bin has magnitude A * sum / 2 there, the other half lying
  // in the mirrored negative frequency. Dividing by this value squared turns its power into 1 at A
  // = 32768.
  const double full_scale = 32768.0 * sum / 2;
  std::vector<std::complex<double>> x(kFrame);
  std::vector<double> power(kFrame / 2 + 1);
  for (size_t at = from; at + kFrame <= to; at += kHop) {
    for (size_t i = 0; i < kFrame; ++i) {
      const double m = 0.5 * (double(stereo[2 * (at + i)]) + double(stereo[2 * (at + i) + 1]));
      x[i] = m * window[i];
    }
    songc::parts::fft(x, false);
    for (size_t k = 0; k <= kFrame / 2; ++k) power[k] = std::norm(x[k]) / (full_scale * full_scale);
    f(power);
  }
}

// Rounds to the nearest bin: 1000 Hz is bin 93 and 12000 Hz is bin 1115.
size_t bin_of(double hz) { return size_t(std::lround(hz / kRate * double(kFrame))); }

// The lower limit makes silence read -200 dB instead of minus infinity.
double db(double power) { return 10 * std::log10(std::max(power, 1e-20)); }

}  // namespace

double band_above_12k_dbfs(const std::vector<int16_t>& stereo, size_t from, size_t to) {
  // a full-scale sine at a bin reads 1 there and spreads over three bins of a Hann window with
  // powers 1/4, 1, 1/4: the band's power in sine units is its sum over 1.5, and its RMS in dBFS
  // the sine's -3 dB less
  double total = 0;
  size_t n = 0;
  each_spectrum(stereo, from, to, [&](const std::vector<double>& p) {
    double s = 0;
    for (size_t k = bin_of(12000); k < p.size(); ++k) s += p[k];
    total += s / 1.5, ++n;
  });
  return n ? db(total / double(n)) - 3.0103 : -200;
}

double floor_between_partials_db(const std::vector<int16_t>& stereo, size_t from, size_t to) {
  double total = 0;
  size_t n = 0;
  std::vector<double> band;
  each_spectrum(stereo, from, to, [&](const std::vector<double>& p) {
    band.assign(p.begin() + long(bin_of(1000)), p.begin() + long(bin_of(12000)));
    // Partials fill a few bins with high peaks, so a value a fifth of the way up the sorted bins
    // lies below them. The band holds bins 93 to 1114, 1022 in all, which makes k 204. nth_element
    // reorders the bins, hence the copy refilled for each spectrum.
    const size_t k = band.size() / 5;
    std::nth_element(band.begin(), band.begin() + long(k), band.end());
    total += band[k], ++n;
  });
  return n ? db(total / double(n)) : -200;
}

HazeReport analyse_haze(const std::string& module_path, const std::string& song_path) {
  const songc::Song song = songc::parse_song(songc::read_song_source(song_path), song_path);
  // Turns the full-rate switch off again even when compile_song throws, so later compiles do not
  // inherit it. The lambda below limits its life to that one compile.
  struct FullRate {
    FullRate() { songc::store_at_full_rate(true); }
    ~FullRate() { songc::store_at_full_rate(false); }
  };
  const xm::Module full_module = [&] {
    const FullRate on;
    return songc::compile_song(song);
  }();
  const std::vector<uint8_t> full_bytes = xm::write(full_module);
  HazeReport out;
  out.full_rate_bytes = full_bytes.size();
  const Render stored = render_mikmod(read_bytes(module_path));
  const Render full = render_mikmod(std::vector<char>(full_bytes.begin(), full_bytes.end()));
  if (stored.stereo.empty() || full.stereo.empty() || song.order.empty()) return out;

  // Adds a passage only if it has a start and some length; a negative start time drops it without
  // an error.
  auto measure = [&](std::string name, double from, double to) {
    HazePassage p;
    p.name = std::move(name), p.from = from, p.to = to;
    if (from < 0 || to <= from) return;
    const size_t a = size_t(from * kRate), b = size_t(to * kRate);
    p.high_dbfs = band_above_12k_dbfs(stored.stereo, a, b);
    p.high_full_dbfs = band_above_12k_dbfs(full.stereo, a, b);
    p.floor_db = floor_between_partials_db(stored.stereo, a, b);
    p.floor_full_db = floor_between_partials_db(full.stereo, a, b);
    out.passages.push_back(p);
  };
  const size_t entries = song.order.size();
  const double end = double(stored.stereo.size() / 2) / kRate;
  auto start = [&](size_t e) { return e < entries ? stored.at(int(e), 0) : end; };
  auto section = [&](size_t e) { return song.sections[song.order[e]].name; };
  auto is_breakdown = [&](size_t e) { return section(e).rfind("brk", 0) == 0; };
  measure("opening (" + section(0) + ")", start(0), start(1));
  // The first and last entries are left to the opening and the ring-out. Neighbouring breakdown
  // entries merge into one passage: with entries 2 and 3 of 6 named brk, it runs from start(2) to
  // start(4) and the search goes on at entry 4.
  for (size_t e = 1; e + 1 < entries; ++e) {
    if (!is_breakdown(e)) continue;
    size_t last = e;
    while (last + 2 < entries && is_breakdown(last + 1)) ++last;
    measure("breakdown (" + section(e) + (last > e ? ".." + section(last) : "") + ")", start(e),
            start(last + 1));
    e = last;
  }
  // the ring-out: from the last row that strikes a note to the end
  const xm::Pattern& p = full_module.patterns[full_module.orders[entries - 1]];
  int last_row = 0;
  for (int r = 0; r < p.rows; ++r)
    for (int ch = 0; ch < full_module.channels; ++ch) {
      // In XM a note of 0 is an empty cell and 97 a key-off, so only 1 to 96 strike a note. If the
      // pattern strikes none, the ring-out starts at row 0.
      const xm::Cell& c = p.cells[size_t(r) * full_module.channels + size_t(ch)];
      if (c.note && c.note < 97) last_row = r;
    }
  measure("ring-out (" + section(entries - 1) + " from row " + std::to_string(last_row) + ")",
          stored.at(int(entries - 1), last_row), end);
  return out;
}

void print_haze(const HazeReport& r) {
  std::printf(
      "\nhaze in the quiet passages (libmikmod, this module / every sample at 44.1 kHz in 16 bits, %zu "
      "bytes):\n",
      r.full_rate_bytes);
  std::printf("%-34s %15s %21s %8s %21s %8s\n", "passage", "seconds", "above 12 kHz dBFS", "diff dB",
              "floor 1-12 kHz dB", "diff dB");
  for (const HazePassage& p : r.passages)
    std::printf("%-34s %7.1f-%7.1f %10.1f /%7.1f %+8.1f %10.1f /%7.1f %+8.1f\n", p.name.c_str(), p.from, p.to,
                p.high_dbfs, p.high_full_dbfs, p.high_dbfs - p.high_full_dbfs, p.floor_db, p.floor_full_db,
                p.floor_db - p.floor_full_db);
}

}  // namespace songs
