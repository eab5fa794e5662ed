// Filters, the FFT and the shaping of samples: the synthesis's tools.
#include "songc/synth_parts.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <sstream>

namespace songc::parts {

// Windowed-sinc (Blackman) low-pass, cutoff as a fraction of the rate it runs at.
std::vector<double> sinc_lowpass(double cutoff_fraction, int taps) {
  std::vector<double> h(static_cast<size_t>(taps));
  const int m = taps - 1;
  double sum = 0;
  for (int i = 0; i < taps; ++i) {
    const double x = i - m / 2.0;
    const double s = x == 0 ? 2 * cutoff_fraction : std::sin(kTwoPi * cutoff_fraction * x) / (kPi * x);
    const double w = 0.42 - 0.5 * std::cos(kTwoPi * i / m) + 0.08 * std::cos(2 * kTwoPi * i / m);
    h[size_t(i)] = s * w;
    sum += h[size_t(i)];
  }
  for (double& v : h) v /= sum;
  return h;
}

// Filters x with h (centred) and keeps every `step`-th output.
std::vector<double> fir(const std::vector<double>& x, const std::vector<double>& h, size_t step) {
  const long half = long(h.size() / 2);
  std::vector<double> y;
  y.reserve(x.size() / step + 1);
  for (size_t n = 0; n < x.size(); n += step) {
    double acc = 0;
    for (size_t k = 0; k < h.size(); ++k) {
      const long i = long(n) + half - long(k);
      if (i >= 0 && i < long(x.size())) acc += h[k] * x[size_t(i)];
    }
    y.push_back(acc);
  }
  return y;
}

void fft(std::vector<std::complex<double>>& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = kTwoPi / double(len) * (inverse ? 1 : -1);
    for (size_t i = 0; i < n; i += len)
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, ang * double(k));
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
  }
}

size_t seconds(double s) { return size_t(std::max(0.0, s) * kSampleRate + 0.5); }

void fade_out(std::vector<double>& x, double s) {
  const size_t n = std::min(x.size(), seconds(s));
  for (size_t i = 0; i < n; ++i) x[x.size() - n + i] *= 0.5 + 0.5 * std::cos(kPi * double(i + 1) / double(n));
}

void dc_block(std::vector<double>& x) {
  Biquad hp = Biquad::make(Biquad::highpass, 20, 0.707);
  for (double& v : x) v = hp.run(v);
}

void soften_peaks(std::vector<double>& x, double knee, double ceiling) {
  if (ceiling <= knee) return;
  for (double& v : x) {
    const double a = std::abs(v);
    if (a <= knee) continue;
    const double y = knee + (ceiling - knee) * std::tanh((a - knee) / (ceiling - knee));
    v = v < 0 ? -y : y;
  }
}

void flatten_peaks(std::vector<double>& x, double crest, int rounds) {
  const size_t n = x.size();
  if (n < 2 || (n & (n - 1))) return;
  std::vector<std::complex<double>> target(x.begin(), x.end());
  fft(target, false);
  std::vector<double> magnitude(n);
  for (size_t i = 0; i < n; ++i) magnitude[i] = std::abs(target[i]);
  std::vector<std::complex<double>> s(n);
  for (int r = 0; r < rounds; ++r) {
    double sum = 0;
    for (double v : x) sum += v * v;
    const double limit = crest * std::sqrt(sum / double(n));
    for (size_t i = 0; i < n; ++i) s[i] = std::clamp(x[i], -limit, limit);
    fft(s, false);
    for (size_t i = 0; i < n; ++i) {
      const double m = std::abs(s[i]);
      s[i] = m > 0 ? s[i] * (magnitude[i] / m) : std::complex<double>(magnitude[i], 0);
    }
    fft(s, true);
    for (size_t i = 0; i < n; ++i) x[i] = s[i].real() / double(n);
  }
}

Wave finish_drum(std::vector<double> x) {
  Wave w = finish(x, 0);
  std::vector<double> y(w.data.begin(), w.data.end());
  soften_peaks(y, kDrumKnee * kPeak, kDrumCeiling * kPeak);
  for (size_t i = 0; i < y.size(); ++i) w.data[i] = float(y[i]);
  return w;
}

Wave finish(const std::vector<double>& x, double root_hz) {
  Wave w;
  w.root_hz = root_hz;
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  const double g = peak > 0 ? kPeak / peak : 0;
  w.data.reserve(x.size());
  for (double v : x) w.data.push_back(float(v * g));
  return w;
}

// Fades the start of a sample in over `s` seconds (a half cosine). A loop that starts at the
// first sample first gets the end of its own period in front of it, so that the fade is heard
// once and the loop stays whole.
void fade_in(Wave& w, double s) {
  const size_t n = std::min(seconds(s), w.data.size());
  if (n < 2) return;
  if (w.looped && w.loop_start < n) {  // the loop's periods continued backwards
    const size_t extra = n - w.loop_start, period = w.loop_length, end = w.loop_start + w.loop_length;
    std::vector<float> before(extra);
    for (size_t i = 0; i < extra; ++i) before[extra - 1 - i] = w.data[end - 1 - (i % period)];
    w.data.insert(w.data.begin(), before.begin(), before.end());
    w.loop_start += uint32_t(extra);
  }
  for (size_t i = 0; i < n && i < w.data.size(); ++i)
    w.data[i] *= float(0.5 - 0.5 * std::cos(kPi * double(i) / double(n)));
}

// x low-passed for a rate up/down times its own and kept at that rate. A loop is filtered as the
// endless repetition it plays as; a sample that starts with its loop has the loop's end before
// it.
std::vector<double> resample(const std::vector<double>& x, const Wave& w, size_t up, size_t down) {
  const std::vector<double> h = sinc_lowpass(0.45 / double(down), int(127 * up));
  const size_t pad = 132;  // samples of context each side, pad * up a multiple of down
  std::vector<double> ext(pad, 0.0);
  if (w.looped && w.loop_start == 0)
    for (size_t i = 0; i < pad; ++i)
      ext[pad - 1 - i] = x[w.loop_start + w.loop_length - 1 - (i % w.loop_length)];
  ext.insert(ext.end(), x.begin(), x.end());
  for (size_t i = 0; i < pad; ++i) ext.push_back(w.looped ? x[w.loop_start + (i % w.loop_length)] : 0.0);
  std::vector<double> stuffed(ext.size() * up, 0.0);
  for (size_t i = 0; i < ext.size(); ++i) stuffed[i * up] = ext[i] * double(up);
  const std::vector<double> y = fir(stuffed, h, down);
  const size_t first = pad * up / down, count = (x.size() * up + down - 1) / down;
  return std::vector<double>(y.begin() + long(first), y.begin() + long(first + count));
}

// After `attack` seconds, the sample falls to `sustain` over `decay` seconds as the envelope
// would (an exponential that lands on it) and stays there; a loop lies wholly after the fall,
// continued backwards by its own periods where it started sooner.
void decay_into(Wave& w, double attack, double decay, double sustain) {
  const size_t from = size_t(attack * w.rate), n = size_t((attack + decay) * w.rate) + 1;
  if (w.looped && w.loop_start < n) {
    const size_t extra = n - w.loop_start, period = w.loop_length, end = w.loop_start + w.loop_length;
    std::vector<float> before(extra);
    for (size_t i = 0; i < extra; ++i) before[extra - 1 - i] = w.data[end - 1 - (i % period)];
    w.data.insert(w.data.begin() + long(w.loop_start), before.begin(), before.end());
    w.loop_start += uint32_t(extra);
  }
  const double floor = std::exp(-3.5);
  for (size_t i = from; i < w.data.size(); ++i) {
    const double t = double(i - from) / w.rate;
    const double g =
        t >= decay ? sustain : sustain + (1 - sustain) * (std::exp(-3.5 * t / decay) - floor) / (1 - floor);
    w.data[i] = float(w.data[i] * g);
  }
}

// Harmonic amplitudes of the basic waves, h from 1.
double wave_harmonic(const std::string& wave, int h, const Params& p) {
  if (wave == "saw") return 1.0 / h;
  if (wave == "square") return h % 2 ? 1.0 / h : 0;
  if (wave == "triangle") return h % 2 ? 1.0 / (double(h) * h) : 0;
  if (wave == "sine") return h == 1 ? 1 : 0;
  if (wave == "pulse") return std::abs(std::sin(kPi * h * p.num("width", 0.25))) / h;
  if (wave == "reed") return (h % 2 ? 1.0 : 0.35) / std::pow(h, 0.8);  // odd partials stronger
  if (wave == "organ") {
    static const double bars[] = {1, 0.8, 0.6, 0.5, 0, 0.3, 0, 0.25};  // drawbar-like
    return h <= 8 ? bars[h - 1] : 0;
  }
  if (wave == "custom") {
    const std::vector<double> harm = p.list("harm");
    return size_t(h) <= harm.size() ? harm[size_t(h) - 1] : 0;
  }
  throw SongError("unknown wave '" + wave + "' (saw, square, triangle, sine, pulse, reed, organ, custom)");
}

// Resonant low-pass response at f for cutoff fc: 2 or 4 poles.
double lowpass_gain(double f, double fc, double q, int poles) {
  if (fc <= 0) return 1;
  const double x = f / fc;
  const double g = 1 / std::sqrt((1 - x * x) * (1 - x * x) + (x / q) * (x / q));
  return poles == 4 ? g * g : g;
}

// Formant peaks: triples of Hz, gain, width Hz.
double formant_gain(double f, const std::vector<double>& fm) {
  double g = 1;
  for (size_t i = 0; i + 2 < fm.size(); i += 3) {
    const double d = (f - fm[i]) / fm[i + 2];
    g += fm[i + 1] * std::exp(-d * d);
  }
  return g;
}

}  // namespace songc::parts
