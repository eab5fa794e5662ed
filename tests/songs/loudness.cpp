#include "loudness.h"

#include <algorithm>
#include <cmath>

#include "analysis.h"
#include "players.h"

namespace songs {
namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

double loudness_of(double power) { return -0.691 + 10 * std::log10(std::max(power, 1e-20)); }

}  // namespace

double true_peak_dbtp(const std::vector<int16_t>& stereo) {
  constexpr int kUp = 4, kTaps = 48;
  // the interpolator of each phase between samples: a Blackman-windowed sinc
  double h[kUp][kTaps];
  for (int p = 0; p < kUp; ++p)
    for (int k = 0; k < kTaps; ++k) {
      const double x = double(k - kTaps / 2 + 1) - double(p) / kUp;  // distance from the sample
      const double s = x == 0 ? 1 : std::sin(kPi * x) / (kPi * x);
      const double n = (x + kTaps / 2.0) / kTaps;
      const double w = 0.42 - 0.5 * std::cos(2 * kPi * n) + 0.08 * std::cos(4 * kPi * n);
      h[p][k] = s * w;
    }
  const size_t frames = stereo.size() / 2;
  double peak = 0;
  for (int c = 0; c < 2; ++c) {
    std::vector<float> x(frames + kTaps, 0.0f);
    for (size_t f = 0; f < frames; ++f) x[f + kTaps / 2] = float(stereo[2 * f + size_t(c)]);
    for (size_t f = 0; f + kTaps <= x.size(); ++f) {
      peak = std::max(peak, double(std::abs(x[f + kTaps / 2 - 1])));
      for (int p = 1; p < kUp; ++p) {
        double y = 0;
        for (int k = 0; k < kTaps; ++k) y += h[p][k] * x[f + size_t(k)];
        peak = std::max(peak, std::abs(y));
      }
    }
  }
  return 20 * std::log10(std::max(peak, 1.0) / 32768.0);
}

std::vector<double> loudness_curve(const std::vector<int16_t>& stereo, double every_seconds) {
  const size_t step = kRate / 10, per = size_t(std::lround(every_seconds * 10));
  const std::vector<double> power = k_weighted_power(stereo, step);
  std::vector<double> curve;
  for (size_t i = 0; i + 10 <= power.size(); i += per) {
    const size_t n = std::min(per, power.size() - i);
    double sum = 0;
    for (size_t k = 0; k < n; ++k) sum += power[i + k];
    curve.push_back(loudness_of(sum / double(n)));
  }
  return curve;
}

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
  const double gate = loudness_of(mean / double(kept.size())) - 20;
  std::vector<double> levels;
  for (double z : kept)
    if (loudness_of(z) > gate) levels.push_back(loudness_of(z));
  std::sort(levels.begin(), levels.end());
  auto at = [&](double q) { return levels[std::min(levels.size() - 1, size_t(q * double(levels.size() - 1) + 0.5))]; };
  return at(0.95) - at(0.10);
}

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

}  // namespace songs
