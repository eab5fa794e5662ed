#include "songc/synth.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <sstream>

namespace songc {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;
constexpr double kTopOfZone = 1.3348398541700344;  // 2^(5/12): F# up to B of the same octave
constexpr double kHighestPartialHz = 20000;        // at the top note of a zone
constexpr double kOneShotCutoffHz = 14500;         // one-shots are filtered here at their root
constexpr double kPeak = 0.9;                      // every sample is normalised to this peak
constexpr double kShortestFadeIn = 0.001;          // seconds: no sample starts with a step
constexpr double kLostAtLowerRate = 1e-3;          // -30 dB: the energy a lower rate may drop
constexpr const char* kDefaultEnvelope = "0.005,0,1,0.2";  // pitched kinds without env=

// splitmix64: a fixed sequence from a fixed seed, the same on every build.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  double noise() { return 2 * uniform() - 1; }                                    // [-1, 1)

 private:
  uint64_t state_;
};

// RBJ biquads.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    return y;
  }
  enum Type { lowpass, highpass, bandpass, peak };
  static Biquad make(Type type, double hz, double q, double gain_db = 0) {
    hz = std::clamp(hz, 10.0, kSampleRate * 0.49);
    const double w = kTwoPi * hz / kSampleRate, cw = std::cos(w), sw = std::sin(w);
    const double alpha = sw / (2 * q);
    double b0, b1, b2, a0, a1, a2;
    switch (type) {
      case lowpass: b0 = (1 - cw) / 2, b1 = 1 - cw, b2 = (1 - cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
      case highpass: b0 = (1 + cw) / 2, b1 = -(1 + cw), b2 = (1 + cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
      case bandpass: b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
      default: {
        const double a = std::pow(10.0, gain_db / 40);
        b0 = 1 + alpha * a, b1 = -2 * cw, b2 = 1 - alpha * a, a0 = 1 + alpha / a, a1 = -2 * cw, a2 = 1 - alpha / a;
      }
    }
    Biquad f;
    f.b0 = b0 / a0, f.b1 = b1 / a0, f.b2 = b2 / a0, f.a1 = a1 / a0, f.a2 = a2 / a0;
    return f;
  }
};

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
    for (size_t i = 0; i < pad; ++i) ext[pad - 1 - i] = x[w.loop_start + w.loop_length - 1 - (i % w.loop_length)];
  ext.insert(ext.end(), x.begin(), x.end());
  for (size_t i = 0; i < pad; ++i)
    ext.push_back(w.looped ? x[w.loop_start + (i % w.loop_length)] : 0.0);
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
    const double g = t >= decay ? sustain : sustain + (1 - sustain) * (std::exp(-3.5 * t / decay) - floor) / (1 - floor);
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

// ---- pitched kinds ----

// Additive tone: a sum of sines with whole numbers of cycles over the loop, so the loop joins
// without a seam; a resonant low-pass (with an envelope that settles before the loop starts),
// detuned voices, an optional sub-octave and formants.
Wave render_tone(const Params& p, double root_hz, Rng& rng) {
  const std::string wave = p.text("wave", "saw");
  const int voices = std::clamp(int(p.num("voices", 1)), 1, 9);
  const double detune_cents = p.num("detune", 0);
  const double sub = p.num("sub", 0);
  // lengths in whole multiples of twelve samples, so that the sample can be kept at a half, a
  // quarter or two thirds of the rate with its loop whole
  const size_t loop = std::max<size_t>(seconds(p.num("loop", voices > 1 ? 1.0 : 0.25)), 64) / 12 * 12;
  const double keytrack = p.num("keytrack", 0.5);
  const double cutoff = p.num("cutoff", 0) * std::pow(root_hz / 261.63, keytrack);
  const double envcut = p.num("envcut", 0) * std::pow(root_hz / 261.63, keytrack);
  const double cutdecay = p.num("cutdecay", 0.2);
  const double q = p.num("reso", 0.707);
  const int poles = int(p.num("poles", 2));
  const double attack_s = envcut > 0 ? std::min(5 * cutdecay, 3.0) : 0;
  const size_t attack = seconds(attack_s) / 12 * 12;
  const std::vector<double> formants = p.list("formant");

  long k0 = std::max(1l, std::lround(root_hz * double(loop) / kSampleRate));
  if (sub > 0 && k0 % 2) ++k0;
  const double f0 = double(k0) * kSampleRate / double(loop);

  struct Partial { long cycles; double amp; double hz; long phase; };
  std::vector<Partial> partials;
  auto add = [&](long cycles, double amp) {
    const double hz = double(cycles) * kSampleRate / double(loop);
    if (hz * kTopOfZone >= kHighestPartialHz || amp == 0) return;
    partials.push_back({cycles, amp, hz, long(rng.next() % loop)});
  };
  std::vector<double> chord = p.list("chord");  // semitones above the root, for chord stabs
  if (chord.empty()) chord.push_back(0);
  for (double interval : chord)
  for (int v = 0; v < voices; ++v) {
    const double spread = voices == 1 ? 0 : 2.0 * v / (voices - 1) - 1;
    long kv = std::lround(double(k0) * std::pow(2.0, interval / 12 + spread * detune_cents / 1200));
    const long kc = std::lround(double(k0) * std::pow(2.0, interval / 12));
    if (spread != 0 && kv == kc) kv += spread > 0 ? 1 : -1;
    const double vamp = 1.0 / std::sqrt(double(voices * chord.size()));
    for (int h = 1; double(h * kv) * kSampleRate / double(loop) * kTopOfZone < kHighestPartialHz; ++h)
      add(h * kv, vamp * wave_harmonic(wave, h, p));
  }
  if (sub > 0) add(k0 / 2, sub);

  // amplitude of each partial at a time: filter and formants
  auto gain_at = [&](const Partial& pt, double t) {
    double fc = cutoff;
    if (envcut > 0 && t < attack_s) {
      const double e0 = std::exp(-attack_s / cutdecay);
      fc += envcut * (std::exp(-t / cutdecay) - e0) / (1 - e0);
    }
    return pt.amp * lowpass_gain(pt.hz, fc, q, poles) * formant_gain(pt.hz, formants);
  };

  std::vector<double> table(loop);
  for (size_t i = 0; i < loop; ++i) table[i] = std::sin(kTwoPi * double(i) / double(loop));
  const size_t total = attack + loop;
  std::vector<double> out(total, 0.0);
  constexpr size_t kBlock = 64;
  for (const Partial& pt : partials) {
    const double g_end = gain_at(pt, attack_s + 1);
    double g_max = g_end;
    for (size_t b = 0; b < attack; b += kBlock) g_max = std::max(g_max, gain_at(pt, double(b) / kSampleRate));
    if (g_max < 1e-5) continue;
    const uint64_t step = uint64_t(pt.cycles) % loop;
    uint64_t idx = uint64_t(pt.phase);
    for (size_t b = 0; b < total; b += kBlock) {
      const size_t e = std::min(total, b + kBlock);
      const double ga = b < attack ? gain_at(pt, double(b) / kSampleRate) : g_end;
      const double gb = e <= attack ? gain_at(pt, double(e) / kSampleRate) : g_end;
      for (size_t n = b; n < e; ++n) {
        const double g = ga + (gb - ga) * double(n - b) / double(e - b);
        out[n] += g * table[idx];
        idx += step;
        if (idx >= loop) idx -= loop;
      }
    }
  }
  Wave w = finish(out, f0);
  w.looped = true;
  w.loop_start = uint32_t(attack);
  w.loop_length = uint32_t(loop);
  return w;
}

// Spectral pad: every harmonic spread into a band of random-phase partials and turned into one
// periodic stretch by an inverse FFT, so it loops over its whole length.
Wave render_pad(const Params& p, double root_hz, Rng& rng) {
  const std::string wave = p.text("wave", "saw");
  const size_t n = size_t(1) << std::clamp(int(p.num("size", 16)), 12, 18);
  const double bw = p.num("bw", 40);  // cents
  const double bwscale = p.num("bwscale", 1.0);
  const double keytrack = p.num("keytrack", 0.5);
  const double cutoff = p.num("cutoff", 0) * std::pow(root_hz / 261.63, keytrack);
  const double q = p.num("reso", 0.707);
  const int poles = int(p.num("poles", 2));
  const std::vector<double> formants = p.list("formant");
  std::vector<double> amp(n / 2, 0.0);
  for (int h = 1;; ++h) {
    const double fh = root_hz * h;
    const double bw_hz = (std::pow(2.0, bw / 1200) - 1) * root_hz * std::pow(h, bwscale);
    if ((fh + bw_hz) * kTopOfZone >= kHighestPartialHz) break;
    const double a = wave_harmonic(wave, h, p) * lowpass_gain(fh, cutoff, q, poles) * formant_gain(fh, formants);
    if (a == 0) continue;
    const double centre = fh / kSampleRate * double(n);
    const double width = std::max(1.0, bw_hz / kSampleRate * double(n));
    const long lo = std::max(1l, long(centre - 3 * width)), hi = std::min(long(n / 2) - 1, long(centre + 3 * width));
    for (long i = lo; i <= hi; ++i) {
      const double x = (double(i) - centre) / width;
      amp[size_t(i)] += a * std::exp(-x * x) / std::sqrt(width);
    }
  }
  std::vector<std::complex<double>> spectrum(n);
  for (size_t i = 1; i < n / 2; ++i) {
    const double ph = kTwoPi * rng.uniform();
    spectrum[i] = std::polar(amp[i], ph);
    spectrum[n - i] = std::conj(spectrum[i]);
  }
  fft(spectrum, true);
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = spectrum[i].real();
  Wave w = finish(out, root_hz);
  w.looped = true;
  w.loop_start = 0;
  w.loop_length = uint32_t(n);
  return w;
}

// Karplus-Strong plucked string with an all-pass for exact tuning.
Wave render_pluck(const Params& p, double root_hz, Rng& rng) {
  const double len = p.num("len", 2.0);
  const double decay = p.num("decay", 1.5) * std::pow(261.63 / root_hz, p.num("decaytrack", 0.3));
  const double bright = std::clamp(p.num("bright", 0.6), 0.01, 1.0);
  const double s = std::clamp(p.num("damp", 0.5), 0.0, 0.5);
  const double pick = p.num("pick", 0.0);
  const std::vector<double> body = p.list("body");  // Hz, gain dB, q; may repeat
  const double d = kSampleRate / root_hz - s;
  long delay = long(d);
  double frac = d - double(delay);
  if (frac < 0.2) --delay, frac += 1;
  const double c = (1 - frac) / (1 + frac);
  const double rho = std::pow(0.001, 1 / (root_hz * decay));
  std::vector<double> line(static_cast<size_t>(delay));
  double lp = 0;
  for (double& v : line) v = lp += bright * (rng.noise() - lp);
  if (pick > 0) {
    const size_t at = size_t(std::max(1.0, pick * double(delay)));
    std::vector<double> x = line;
    for (size_t i = at; i < x.size(); ++i) line[i] = x[i] - x[i - at];
  }
  const size_t total = seconds(len);
  std::vector<double> out(total);
  size_t pos = 0;
  double prev = 0, ap_x = 0, ap_y = 0;
  for (size_t i = 0; i < total; ++i) {
    const double y = line[pos];
    out[i] = y;
    const double f = (1 - s) * y + s * prev;
    prev = y;
    const double a = c * f + ap_x - c * ap_y;
    ap_x = f, ap_y = a;
    line[pos] = rho * a;
    if (++pos == line.size()) pos = 0;
  }
  for (size_t i = 0; i + 2 < body.size(); i += 3) {
    Biquad b = Biquad::make(Biquad::peak, body[i], body[i + 2], body[i + 1]);
    for (double& v : out) v = b.run(v);
  }
  out = fir(out, sinc_lowpass(kOneShotCutoffHz / kSampleRate, 127), 1);
  dc_block(out);
  fade_out(out, 0.03);
  return finish(out, root_hz);
}

// Two-operator FM with an optional tine partial, rendered four times oversampled and filtered
// down: electric pianos, bells, mallets.
Wave render_fm(const Params& p, double root_hz, Rng&) {
  constexpr int kOver = 4;
  const double rate = kSampleRate * kOver;
  const double len = p.num("len", 2.0);
  const double ratio = p.num("ratio", 1.0);
  const double index = p.num("index", 2.0);
  const double idecay = p.num("idecay", 0.5);
  const double ifloor = p.num("ifloor", 0.2);
  const double decay = p.num("decay", 1.5) * std::pow(261.63 / root_hz, p.num("decaytrack", 0.3));
  const double attack = p.num("attack", 0.002);
  const double tine = p.num("tine", 0);
  const double tratio = p.num("tineratio", 14);
  const double tdecay = p.num("tinedecay", 0.04);
  const double detune = p.num("detune", 0);  // cents of a second carrier, for warmth
  const double fb = p.num("feedback", 0);
  const size_t total = size_t(len * rate);
  std::vector<double> x(total);
  double pc = 0, pc2 = 0, pm = 0, pt = 0, last_m = 0;
  const double wc = kTwoPi * root_hz / rate, wc2 = wc * std::pow(2.0, detune / 1200),
               wm = kTwoPi * root_hz * ratio / rate, wt = kTwoPi * root_hz * tratio / rate;
  const bool tine_fits = root_hz * tratio * kTopOfZone < kHighestPartialHz;
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / rate;
    const double idx = index * (ifloor + (1 - ifloor) * std::exp(-t / idecay));
    const double m = std::sin(pm + fb * last_m);
    last_m = m;
    double v = std::sin(pc + idx * m);
    if (detune != 0) v = 0.5 * (v + std::sin(pc2 + idx * m));
    double env = std::exp(-t / decay);
    if (t < attack) env *= t / attack;
    v *= env;
    if (tine > 0 && tine_fits) v += tine * std::sin(pt) * std::exp(-t / tdecay) * std::min(1.0, t / 0.0005);
    x[i] = v;
    pc = std::fmod(pc + wc, kTwoPi), pc2 = std::fmod(pc2 + wc2, kTwoPi);
    pm = std::fmod(pm + wm, kTwoPi), pt = std::fmod(pt + wt, kTwoPi);
  }
  std::vector<double> out = fir(x, sinc_lowpass((kOneShotCutoffHz - 500) / rate, 255), kOver);
  dc_block(out);
  fade_out(out, 0.05);
  return finish(out, root_hz);
}

// A struck string: inharmonic partials of two or three slightly detuned strings, each with a
// fast and a slow decay, and a hammer thump.
Wave render_piano(const Params& p, double root_hz, Rng& rng) {
  const double len = p.num("len", 3.0);
  const double decay = p.num("decay", 2.5) * std::pow(261.63 / root_hz, p.num("decaytrack", 0.5));
  const double stiff = p.num("stiff", 0.0003);
  const int strings = std::clamp(int(p.num("strings", 2)), 1, 3);
  const double detune = p.num("detune", 1.0);  // cents between strings
  const double hardness = p.num("hardness", 0.5);
  const double strike = p.num("strike", 0.13);
  const double thump = p.num("thump", 0.2);
  const size_t total = seconds(len);
  std::vector<double> out(total, 0.0);
  for (int sidx = 0; sidx < strings; ++sidx) {
    const double cents = strings == 1 ? 0 : detune * (2.0 * sidx / (strings - 1) - 1);
    const double f0 = root_hz * std::pow(2.0, cents / 1200);
    for (int h = 1; h <= 64; ++h) {
      const double fh = f0 * h * std::sqrt(1 + stiff * h * h);
      if (fh * kTopOfZone >= kHighestPartialHz) break;
      const double a = std::abs(std::sin(kPi * h * strike)) / std::pow(h, 1.6 - hardness) / strings;
      const double tau = decay / (1 + 0.06 * std::pow(h, 1.6));
      const std::complex<double> rot = std::polar(1.0, kTwoPi * fh / kSampleRate);
      std::complex<double> z = std::polar(1.0, kTwoPi * rng.uniform());
      const double fast = std::exp(-1 / (kSampleRate * tau * 0.25)), slow = std::exp(-1 / (kSampleRate * tau));
      double ef = 0.6 * a, es = 0.4 * a;
      for (size_t i = 0; i < total; ++i) {
        out[i] += (ef + es) * z.imag();
        z *= rot;
        ef *= fast, es *= slow;
        if (ef + es < 1e-6) break;
      }
    }
  }
  if (thump > 0) {
    Biquad lp = Biquad::make(Biquad::lowpass, std::min(root_hz * 6, 4000.0), 0.7);
    const size_t n = seconds(0.02);
    for (size_t i = 0; i < n && i < total; ++i) out[i] += thump * lp.run(rng.noise()) * (1 - double(i) / double(n));
  }
  const size_t ramp = seconds(0.001);
  for (size_t i = 0; i < ramp && i < total; ++i) out[i] *= double(i) / double(ramp);
  dc_block(out);
  fade_out(out, 0.05);
  return finish(out, root_hz);
}

// ---- drums: one-shots at their own rate ----

Wave render_kick(const Params& p, Rng& rng) {
  const double start = p.num("start", 180), end = p.num("end", 48);
  const double sweep = p.num("sweep", 0.04), decay = p.num("decay", 0.35);
  const double click = p.num("click", 0.3), drive = p.num("drive", 1.5);
  const size_t total = seconds(decay * 5);
  std::vector<double> out(total);
  double phase = 0;
  Biquad hp = Biquad::make(Biquad::highpass, 1500, 0.7);
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    const double f = end + (start - end) * std::exp(-t / sweep);
    phase += kTwoPi * f / kSampleRate;
    double v = std::sin(phase) * std::exp(-t / decay) * std::min(1.0, t / 0.0008);
    v = std::tanh(drive * v) / std::tanh(drive);
    v += click * hp.run(rng.noise()) * std::exp(-t / 0.004);
    out[i] = v;
  }
  fade_out(out, 0.02);
  return finish(out, 0);
}

Wave render_snare(const Params& p, Rng& rng) {
  const double tone = p.num("tone", 190), decay = p.num("decay", 0.18);
  const double noise = p.num("noise", 0.8), tonelevel = p.num("body", 0.6);
  const double snappy = p.num("snappy", decay);
  const double cut = p.num("cutoff", 5000);
  const size_t total = seconds(std::max(decay, snappy) * 6);
  std::vector<double> out(total);
  Biquad bp = Biquad::make(Biquad::bandpass, cut, 0.6), hp = Biquad::make(Biquad::highpass, 900, 0.7);
  double ph1 = 0, ph2 = 0;
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    const double f = tone * (1 + 0.5 * std::exp(-t / 0.01));
    ph1 += kTwoPi * f / kSampleRate, ph2 += kTwoPi * f * 1.62 / kSampleRate;
    const double body = (std::sin(ph1) + 0.5 * std::sin(ph2)) * std::exp(-t / (decay * 0.5));
    const double n = hp.run(bp.run(rng.noise()) * 2 + rng.noise() * 0.3) * std::exp(-t / snappy);
    out[i] = (tonelevel * body + noise * n) * std::min(1.0, t / 0.0005);
  }
  fade_out(out, 0.02);
  return finish(out, 0);
}

Wave render_hat(const Params& p, Rng& rng) {
  const double decay = p.num("decay", 0.05), cut = p.num("cutoff", 7000);
  const double metal = p.num("metal", 0.5);
  const size_t total = seconds(decay * 6 + 0.01);
  std::vector<double> out(total);
  Biquad hp1 = Biquad::make(Biquad::highpass, cut, 0.7), hp2 = Biquad::make(Biquad::highpass, cut, 0.7);
  static const double freqs[] = {205.3, 304.4, 369.6, 522.7, 540.0, 800.0};
  double ph[6] = {};
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    double m = 0;
    for (int k = 0; k < 6; ++k) {  // band-limited squares: first three odd partials
      ph[k] += kTwoPi * freqs[k] * 8 / kSampleRate;
      m += std::sin(ph[k]) + std::sin(3 * ph[k]) / 3 + std::sin(5 * ph[k]) / 5 * (freqs[k] * 40 < 20000);
    }
    const double v = hp2.run(hp1.run(rng.noise() + metal * m * 0.3));
    out[i] = v * std::exp(-t / decay) * std::min(1.0, t / 0.0003);
  }
  fade_out(out, 0.005);
  return finish(out, 0);
}

Wave render_clap(const Params& p, Rng& rng) {
  const double decay = p.num("decay", 0.15), freq = p.num("freq", 1200);
  const size_t total = seconds(decay * 6 + 0.04);
  std::vector<double> out(total);
  Biquad bp = Biquad::make(Biquad::bandpass, freq, 1.2);
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    double env = std::exp(-std::max(0.0, t - 0.03) / decay);
    for (int k = 0; k < 3; ++k) {
      const double tk = t - k * 0.01;
      if (tk >= 0 && tk < 0.01) env = std::max(env, std::exp(-tk / 0.003));
    }
    out[i] = bp.run(rng.noise()) * env;
  }
  fade_out(out, 0.01);
  return finish(out, 0);
}

Wave render_tom(const Params& p, Rng& rng) {
  const double pitch = p.num("pitch", 110), decay = p.num("decay", 0.3), noise = p.num("noise", 0.15);
  const size_t total = seconds(decay * 5);
  std::vector<double> out(total);
  Biquad lp = Biquad::make(Biquad::lowpass, 3000, 0.7);
  double phase = 0;
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    phase += kTwoPi * pitch * (1 + 0.6 * std::exp(-t / 0.03)) / kSampleRate;
    out[i] = (std::sin(phase) + noise * lp.run(rng.noise()) * std::exp(-t / 0.03)) * std::exp(-t / decay) *
             std::min(1.0, t / 0.001);
  }
  fade_out(out, 0.02);
  return finish(out, 0);
}

// A brush on a snare: band-passed noise with a soft attack (a sweep when slow, a tap when fast).
Wave render_brush(const Params& p, Rng& rng) {
  const double attack = p.num("attack", 0.01), decay = p.num("decay", 0.12), freq = p.num("freq", 4000);
  const size_t total = seconds(attack + decay * 6);
  std::vector<double> out(total);
  Biquad bp = Biquad::make(Biquad::bandpass, freq, 0.5), hp = Biquad::make(Biquad::highpass, 600, 0.7);
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    const double env = t < attack ? std::sin(kPi / 2 * t / attack) : std::exp(-(t - attack) / decay);
    out[i] = hp.run(bp.run(rng.noise())) * env;
  }
  fade_out(out, 0.01);
  return finish(out, 0);
}

Wave render_shaker(const Params& p, Rng& rng) {
  const double attack = p.num("attack", 0.012), decay = p.num("decay", 0.05), cut = p.num("cutoff", 6000);
  const size_t total = seconds(attack + decay * 6);
  std::vector<double> out(total);
  Biquad hp = Biquad::make(Biquad::highpass, cut, 0.7), bp = Biquad::make(Biquad::bandpass, cut * 1.4, 0.8);
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    const double env = t < attack ? t / attack : std::exp(-(t - attack) / decay);
    out[i] = bp.run(hp.run(rng.noise())) * env;
  }
  fade_out(out, 0.005);
  return finish(out, 0);
}

// A hand drum: the modes of a membrane (tone) and a slap of band-passed noise; a low tone with
// little slap is the deep centre stroke, a high slap with a short tone the edge stroke.
Wave render_hand(const Params& p, Rng& rng) {
  const double pitch = p.num("pitch", 120), decay = p.num("decay", 0.25), slap = p.num("slap", 0.3);
  const double slapfreq = p.num("slapfreq", 2500), bend = p.num("bend", 0.1);
  static const double ratios[] = {1.0, 1.594, 2.136, 2.296, 2.653, 2.918};
  static const double levels[] = {1.0, 0.5, 0.3, 0.2, 0.15, 0.1};
  const size_t total = seconds(decay * 5 + 0.02);
  std::vector<double> out(total);
  double ph[6] = {};
  Biquad bp = Biquad::make(Biquad::bandpass, slapfreq, 1.0);
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    const double glide = 1 + bend * std::exp(-t / 0.02);
    double v = 0;
    for (int k = 0; k < 6; ++k) {
      ph[k] += kTwoPi * pitch * ratios[k] * glide / kSampleRate;
      v += levels[k] * std::sin(ph[k]) * std::exp(-t * (1 + k * 0.8) / decay);
    }
    v += slap * 3 * bp.run(rng.noise()) * std::exp(-t / 0.012);
    out[i] = v * std::min(1.0, t / 0.0005);
  }
  fade_out(out, 0.01);
  return finish(out, 0);
}

// Cymbals: many inharmonic sines and high-passed noise.
Wave render_crash(const Params& p, Rng& rng) {
  const double decay = p.num("decay", 1.2), cut = p.num("cutoff", 3000), ping = p.num("ping", 0.2);
  const size_t total = seconds(std::min(decay * 4, 6.0));
  std::vector<double> out(total, 0.0);
  for (int k = 0; k < 60; ++k) {
    const double f = 400 * std::pow(28.0, rng.uniform());  // 400 Hz .. 11 kHz
    const std::complex<double> rot = std::polar(1.0, kTwoPi * f / kSampleRate);
    std::complex<double> z = std::polar(1.0, kTwoPi * rng.uniform());
    const double d = std::exp(-1 / (kSampleRate * decay * (0.5 + rng.uniform())));
    double a = 0.02;
    for (size_t i = 0; i < total; ++i) out[i] += a * z.imag(), z *= rot, a *= d;
  }
  Biquad hp = Biquad::make(Biquad::highpass, cut, 0.7), hp2 = Biquad::make(Biquad::highpass, cut, 0.7);
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    const double n = hp2.run(hp.run(rng.noise() + ping * out[i] * 10));
    out[i] = (n * std::exp(-t / decay) + out[i] * ping) * std::min(1.0, t / 0.001);
  }
  fade_out(out, 0.2);
  return finish(out, 0);
}

// A rising swell of noise through a band-pass that sweeps up: the build before a drop.
Wave render_riser(const Params& p, Rng& rng) {
  const double len = p.num("len", 4.0), from = p.num("from", 300), to = p.num("to", 8000);
  const size_t total = seconds(len);
  std::vector<double> out(total);
  Biquad bp;
  for (size_t i = 0; i < total; ++i) {
    const double x = double(i) / double(total);
    if (i % 32 == 0) {
      Biquad nb = Biquad::make(Biquad::bandpass, from * std::pow(to / from, x), 2.0);
      nb.x1 = bp.x1, nb.x2 = bp.x2, nb.y1 = bp.y1, nb.y2 = bp.y2;
      bp = nb;
    }
    out[i] = bp.run(rng.noise()) * x * x * std::min(1.0, (1 - x) * 50);
  }
  return finish(out, 0);
}

Wave render_rim(const Params& p, Rng& rng) {
  const double pitch = p.num("pitch", 1700), decay = p.num("decay", 0.03);
  const size_t total = seconds(decay * 6);
  std::vector<double> out(total);
  Biquad bp = Biquad::make(Biquad::bandpass, pitch * 1.5, 2);
  double ph = 0;
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    ph += kTwoPi * pitch / kSampleRate;
    out[i] = (std::sin(ph) + 0.5 * std::sin(2.7 * ph) + bp.run(rng.noise())) * std::exp(-t / decay);
  }
  fade_out(out, 0.005);
  return finish(out, 0);
}

struct Kind {
  const char* name;
  bool pitched;
  std::function<Wave(const Params&, double, Rng&)> render;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"tone", true, render_tone},
      {"pad", true, render_pad},
      {"pluck", true, render_pluck},
      {"fm", true, render_fm},
      {"piano", true, render_piano},
      {"kick", false, [](const Params& p, double, Rng& r) { return render_kick(p, r); }},
      {"snare", false, [](const Params& p, double, Rng& r) { return render_snare(p, r); }},
      {"hat", false, [](const Params& p, double, Rng& r) { return render_hat(p, r); }},
      {"clap", false, [](const Params& p, double, Rng& r) { return render_clap(p, r); }},
      {"tom", false, [](const Params& p, double, Rng& r) { return render_tom(p, r); }},
      {"brush", false, [](const Params& p, double, Rng& r) { return render_brush(p, r); }},
      {"shaker", false, [](const Params& p, double, Rng& r) { return render_shaker(p, r); }},
      {"hand", false, [](const Params& p, double, Rng& r) { return render_hand(p, r); }},
      {"crash", false, [](const Params& p, double, Rng& r) { return render_crash(p, r); }},
      {"riser", false, [](const Params& p, double, Rng& r) { return render_riser(p, r); }},
      {"rim", false, [](const Params& p, double, Rng& r) { return render_rim(p, r); }},
  };
  return k;
}

const Kind& find_kind(const std::string& name) {
  for (const Kind& k : kinds())
    if (name == k.name) return k;
  std::string all;
  for (const Kind& k : kinds()) all += std::string(all.empty() ? "" : ", ") + k.name;
  throw SongError("unknown instrument kind '" + name + "' (" + all + ")");
}

// A volume envelope from attack, decay, sustain level and release: exponential-looking curves
// drawn with a few points each.
xm::Envelope adsr_envelope(const std::vector<double>& v, double ticks_per_second) {
  if (v.size() != 4) throw SongError("env needs four values: attack,decay,sustain,release (seconds, level 0..1)");
  const double a = v[0], d = v[1], s = std::clamp(v[2], 0.0, 1.0), r = v[3];
  std::vector<std::pair<double, double>> pts;  // seconds, 0..1
  pts.push_back({0, a > 0 ? 0 : 1});
  if (a > 0) pts.push_back({a, 1});
  if (d > 0)
    for (int i = 1; i <= 3; ++i) {
      const double x = i / 3.0;
      pts.push_back({a + d * x, i == 3 ? s : s + (1 - s) * std::exp(-3.5 * x)});
    }
  else if (s < 1)
    pts.push_back({a + 0.01, s});
  const size_t sustain = pts.size() - 1;
  const double t0 = pts.back().first;
  for (int i = 1; i <= 3; ++i) {
    const double x = i / 3.0;
    pts.push_back({t0 + std::max(r, 0.02) * x, i == 3 ? 0 : s * std::exp(-3 * x) * (1 - x * 0.3)});
  }
  xm::Envelope e;
  e.enabled = true;
  e.sustain_enabled = true;
  e.sustain_point = uint8_t(sustain);
  int last = -1;
  for (auto [t, lvl] : pts) {
    int tick = int(std::lround(t * ticks_per_second));
    if (tick <= last) tick = last + 1;
    last = tick;
    e.points.push_back({uint16_t(tick), uint16_t(std::lround(lvl * 64))});
  }
  return e;
}

}  // namespace

bool Params::has(const std::string& key) const { return values.count(key) > 0; }

double Params::num(const std::string& key, double fallback) const {
  used_.insert(key);
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(it->second.c_str(), &end);
  if (end == it->second.c_str() || *end) throw SongError("parameter " + key + "=" + it->second + " is not a number");
  return v;
}

std::string Params::text(const std::string& key, const std::string& fallback) const {
  used_.insert(key);
  auto it = values.find(key);
  return it == values.end() ? fallback : it->second;
}

std::vector<double> Params::list(const std::string& key) const {
  used_.insert(key);
  std::vector<double> out;
  auto it = values.find(key);
  if (it == values.end()) return out;
  std::stringstream ss(it->second);
  std::string item;
  while (std::getline(ss, item, ',')) {
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    if (item.empty() || *end) throw SongError("parameter " + key + "=" + it->second + " is not a list of numbers");
    out.push_back(v);
  }
  return out;
}

std::vector<std::string> Params::unused() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values)
    if (!used_.count(k)) out.push_back(k);
  return out;
}

Wave keep_for_disk(const Wave& in, bool eight_bits) {
  Wave w = in;
  // a tail below what the sample's resolution holds is not kept: -60 dB of the peak at 16 bits,
  // -45 dB at 8
  const double floor = eight_bits ? 5.6e-3 : 1e-3;
  std::vector<double> x(w.data.begin(), w.data.end());
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  if (!w.looped && peak > 0) {
    size_t end = x.size();
    while (end > 0 && std::abs(x[end - 1]) < peak * floor) --end;
    end = std::min(x.size(), end + seconds(0.005));
    if (end < x.size()) {
      x.resize(end);
      fade_out(x, std::min(0.01, double(end) / kSampleRate / 4));
    }
  }
  // the lowest of the quarter, half, two-thirds and full rates that loses less than -30 dB of
  // the energy (of highs above 5, 10 or 13 kHz)
  size_t n = 1;
  while (n < x.size()) n <<= 1;
  std::vector<std::complex<double>> spectrum(n);
  for (size_t i = 0; i < x.size(); ++i) spectrum[i] = x[i];
  fft(spectrum, false);
  std::vector<double> above(n / 2 + 1, 0.0);  // energy from each bin up
  for (size_t i = n / 2; i-- > 0;) above[i] = above[i + 1] + std::norm(spectrum[i]);
  const std::pair<size_t, size_t> rates[] = {{1, 4}, {1, 2}, {2, 3}};  // of 44.1 kHz
  for (auto [up, down] : rates) {
    if (w.looped && ((w.loop_start * up) % down || (w.loop_length * up) % down)) continue;
    if (x.size() < 64 * down || above[0] <= 0) continue;
    if (above[size_t(0.45 * double(up) / double(down) * double(n))] > above[0] * kLostAtLowerRate) continue;
    x = resample(x, w, up, down);
    w.rate = kSampleRate * double(up) / double(down);
    if (w.looped) w.loop_start = uint32_t(w.loop_start * up / down), w.loop_length = uint32_t(w.loop_length * up / down);
    break;
  }
  w.data.assign(x.begin(), x.end());
  return w;
}

bool is_pitched(const std::string& kind) { return find_kind(kind).pitched; }

bool sustains(const std::string& kind) { return kind == "tone" || kind == "pad"; }

bool is_known_kind(const std::string& kind) {
  for (const Kind& k : kinds())
    if (kind == k.name) return true;
  return false;
}

double note_hz(int note) { return 261.6255653005986 * std::pow(2.0, (note - 49) / 12.0); }

Wave render(const InstrumentDef& def, double root_hz, uint64_t seed) {
  Rng rng(seed);
  return find_kind(def.kind).render(def.params, root_hz, rng);
}

void tune_sample(double root_hz, xm::Sample& sample, double rate) {
  // XM plays note C-4 of an untuned sample at 8363 Hz; we want C-4 at 261.63 Hz (pitched) or the
  // sample's own rate (drums).
  const double ratio = root_hz > 0 ? 261.6255653005986 * rate / (root_hz * 8363.0) : rate / 8363.0;
  const double semis = 12 * std::log2(ratio);
  long rel = std::lround(semis);
  long fine = std::lround((semis - double(rel)) * 128);
  if (fine > 127) ++rel, fine -= 128;
  if (fine < -128) --rel, fine += 128;
  sample.relative_note = int8_t(rel);
  sample.finetune = int8_t(fine);
}

std::vector<double> envelope_values(const InstrumentDef& def) {
  const std::string env = def.params.values.count("env") ? def.params.values.at("env")
                                                         : (is_pitched(def.kind) ? kDefaultEnvelope : "none");
  if (env == "none") return {};
  Params e;
  e.values["env"] = env;
  return e.list("env");
}

xm::Instrument build_instrument(const InstrumentDef& def, const std::bitset<96>& notes_used,
                                double ticks_per_second, bool attack_in_pattern) {
  const Kind& kind = find_kind(def.kind);
  const Params& p = def.params;
  xm::Instrument ins;
  ins.name = def.name.substr(0, 22);
  const double vol = p.num("vol", 48);
  const double pan = std::clamp(p.num("pan", 0), -1.0, 1.0);
  uint64_t seed = 0xC0FFEE;
  for (char c : def.name) seed = seed * 131 + uint8_t(c);

  // the envelope (read first: a mistake in it is reported before any synthesis)
  const std::string env = p.text("env", kind.pitched ? kDefaultEnvelope : "none");
  std::vector<double> env_values;
  if (env != "none") {
    Params e;
    e.values["env"] = env;
    env_values = e.list("env");
    if (env_values.size() != 4) throw SongError("env needs four values: attack,decay,sustain,release (seconds, level 0..1)");
  }
  // every sample starts from silence: its own fade-in carries a short attack, and a short decay
  // after it too (libmikmod steps an envelope tick by tick, unsmoothed at moderate volumes)
  double fade_in_s = kShortestFadeIn, decay_s = 0, sustain = 1;
  if (!env_values.empty() && env_values[0] < kLongestSampleAttack) {
    fade_in_s = std::max(env_values[0], kShortestFadeIn);
    env_values[0] = 0;
    if (env_values[1] > 0 && env_values[1] < kLongestSampleAttack) {
      decay_s = env_values[1], sustain = std::clamp(env_values[2], 0.0, 1.0);
      env_values[1] = 0, env_values[2] = 1;
    }
  }
  if (attack_in_pattern && !env_values.empty()) env_values[0] = 0;

  // 8 bits (dithered, the noise 45 dB under the sound) where that noise is not heard: every drum
  // (short, and cut where it decays under it) and the held tones and pads, whose loops never
  // decay; the decaying pitched kinds keep 16
  const bool eight_bits = !kind.pitched || sustains(def.kind);
  Rng dither(seed ^ 0x5EEDull);
  auto to_sample = [&](Wave w, const std::string& name) {
    w = keep_for_disk(w, eight_bits);
    fade_in(w, fade_in_s * w.rate / kSampleRate);
    if (decay_s > 0) decay_into(w, fade_in_s, decay_s, sustain);
    xm::Sample s;
    s.name = name.substr(0, 22);
    s.data.reserve(w.data.size());
    if (eight_bits) {
      s.sixteen_bit = false;
      for (float v : w.data) {
        const double d = double(v) * 127 + dither.uniform() - dither.uniform();
        s.data.push_back(int16_t(std::clamp(std::lround(d), -127l, 127l) * 256));
      }
    } else {
      for (float v : w.data) s.data.push_back(int16_t(std::lround(std::clamp(double(v), -1.0, 1.0) * 32767)));
    }
    s.loop = w.looped ? xm::LoopType::forward : xm::LoopType::none;
    s.loop_start = w.loop_start;
    s.loop_length = w.loop_length;
    s.volume = uint8_t(std::clamp(vol, 0.0, 64.0));
    s.panning = uint8_t(std::lround(128 + 127 * pan));
    tune_sample(w.root_hz, s, w.rate);
    return s;
  };

  if (def.kind == "crash" && env == "none") {
    // a cymbal keeps only its first quarter second as rendered and half a second of its
    // ringing after that, looped: the loop has its decay taken out and its end cross-faded into
    // its start, and the volume envelope draws the decay again from there, so it rings as long
    // as rendered in a sixth of the room
    const Wave full = render(def, 0, seed);
    const double decay = std::max(p.num("decay", 1.2), 0.05);
    const size_t head = seconds(0.25), loop = seconds(0.5), cross = seconds(0.1);
    if (full.data.size() > head + loop + cross) {
      Wave w;
      w.data.resize(head + loop);
      auto flat = [&](size_t i) {
        return full.data[i] * (i < head ? 1.0 : std::exp(double(i - head) / kSampleRate / decay));
      };
      for (size_t i = 0; i < w.data.size(); ++i) w.data[i] = float(flat(i));
      for (size_t j = 0; j < cross; ++j) {
        const double a = double(j + 1) / double(cross + 1);
        const size_t at = head + loop - cross + j;
        w.data[at] = float((1 - a) * w.data[at] + a * flat(head - cross + j));
      }
      w.looped = true, w.loop_start = uint32_t(head), w.loop_length = uint32_t(loop);
      ins.samples.push_back(to_sample(w, def.name));
      const double length = double(full.data.size()) / kSampleRate, held = double(head) / kSampleRate;
      xm::Envelope& e = ins.volume_envelope;
      e.enabled = true;
      e.points.push_back({0, 64});
      int last = 0;
      for (int k = 0; k <= 10; ++k) {  // denser where it falls fastest
        const double t = (length - held) * std::pow(k / 10.0, 1.5);
        int tick = int(std::lround((held + t) * ticks_per_second));
        if (tick <= last) tick = last + 1;
        last = tick;
        e.points.push_back({uint16_t(tick), uint16_t(k == 10 ? 0 : std::lround(64 * std::exp(-t / decay)))});
      }
    } else {
      ins.samples.push_back(to_sample(full, def.name));
    }
  } else if (kind.pitched) {
    std::vector<int> octaves;
    for (int o = 0; o < 8; ++o)
      for (int n = 0; n < 12; ++n)
        if (notes_used[size_t(o * 12 + n)]) {
          octaves.push_back(o);
          break;
        }
    if (octaves.empty()) octaves.push_back(4);
    for (int o : octaves) {
      const double root = note_hz(o * 12 + 7);  // F# of the octave
      Wave w = render(def, root, seed + uint64_t(o) * 7919);
      ins.samples.push_back(to_sample(w, def.name + " o" + std::to_string(o)));
    }
    for (int n = 0; n < 96; ++n) {
      const int o = n / 12;
      size_t best = 0;
      for (size_t i = 0; i < octaves.size(); ++i)
        if (std::abs(octaves[i] - o) < std::abs(octaves[best] - o)) best = i;
      ins.note_to_sample[size_t(n)] = uint8_t(best);
    }
  } else {
    ins.samples.push_back(to_sample(render(def, 0, seed), def.name));
  }

  if (!env_values.empty()) ins.volume_envelope = adsr_envelope(env_values, ticks_per_second);
  const std::vector<double> vib = p.list("vib");  // depth, rate, sweep (XM units)
  if (!vib.empty()) {
    if (vib.size() != 3) throw SongError("vib needs three values: depth (0..15), rate (0..63), sweep (ticks)");
    ins.vibrato_depth = uint8_t(std::clamp(vib[0], 0.0, 15.0));
    ins.vibrato_rate = uint8_t(std::clamp(vib[1], 0.0, 63.0));
    ins.vibrato_sweep = uint8_t(std::clamp(vib[2], 0.0, 255.0));
  }
  ins.fadeout = uint16_t(std::clamp(p.num("fade", 0), 0.0, 4095.0));
  const std::vector<std::string> unused = p.unused();
  if (!unused.empty()) {
    std::string list;
    for (const std::string& k : unused) list += (list.empty() ? "" : ", ") + k;
    throw SongError("instrument " + def.name + " (" + def.kind + ") has parameters it does not use: " + list);
  }
  return ins;
}

}  // namespace songc
