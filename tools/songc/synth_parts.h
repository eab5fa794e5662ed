#pragma once
// The pieces the song compiler's synthesis is made of, shared by its files: constants, the seeded
// noise, filters and the FFT (synth_dsp.cpp), the pitched kinds (synth_pitched.cpp) and the drums
// (synth_drums.cpp). synth.cpp puts them together into instruments; synth_params.cpp reads the
// parameters.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "songc/synth.h"

namespace songc::parts {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;
constexpr double kTopOfZone = 1.3348398541700344;          // 2^(5/12): F# up to B of the same octave
constexpr double kHighestPartialHz = 20000;                // at the top note of a zone
constexpr double kOneShotCutoffHz = 14500;                 // one-shots are filtered here at their root
constexpr double kPeak = 0.9;                              // every sample is normalised to this peak
constexpr double kShortestFadeIn = 0.001;                  // seconds: no sample starts with a step
constexpr double kLostAtLowerRate = 1e-3;                  // -30 dB: the energy a lower rate may drop
constexpr double kFlatCrest = 2.2;                         // pads: their peaks flattened towards this
constexpr int kFlatRounds = 12;                            // times the RMS, in this many rounds
constexpr double kDrumKnee = 0.4, kDrumCeiling = 0.65;     // drums: times the peak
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
      case lowpass:
        b0 = (1 - cw) / 2, b1 = 1 - cw, b2 = (1 - cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
        break;
      case highpass:
        b0 = (1 + cw) / 2, b1 = -(1 + cw), b2 = (1 + cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
        break;
      case bandpass: b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
      default: {
        const double a = std::pow(10.0, gain_db / 40);
        b0 = 1 + alpha * a, b1 = -2 * cw, b2 = 1 - alpha * a, a0 = 1 + alpha / a, a1 = -2 * cw,
        a2 = 1 - alpha / a;
      }
    }
    Biquad f;
    f.b0 = b0 / a0, f.b1 = b1 / a0, f.b2 = b2 / a0, f.a1 = a1 / a0, f.a2 = a2 / a0;
    return f;
  }
};

// --- filters, the FFT and the shaping of samples (synth_dsp.cpp) -----------------------------

// Windowed-sinc (Blackman) low-pass, cutoff as a fraction of the rate it runs at.
std::vector<double> sinc_lowpass(double cutoff_fraction, int taps);
// Filters x with h (centred) and keeps every `step`-th output.
std::vector<double> fir(const std::vector<double>& x, const std::vector<double>& h, size_t step);
void fft(std::vector<std::complex<double>>& a, bool inverse);
size_t seconds(double s);
void fade_out(std::vector<double>& x, double s);
void dc_block(std::vector<double>& x);
Wave finish(const std::vector<double>& x, double root_hz);
// A struck drum's one-shot (kick, snare, clap, tom, hand drum, rim) normalised, then its first
// transients rounded off and not raised again:
// they would set the mix's peaks while adding little to its loudness.
Wave finish_drum(std::vector<double> x);
// Rounds off what rises above `knee` so that nothing passes `ceiling` (a tanh above the knee).
// Pointwise, so a periodic stretch stays periodic and its loop whole.
void soften_peaks(std::vector<double>& x, double knee, double ceiling);
// Lowers the peaks of one period (a power of two long) with its spectrum kept: clipped at
// `crest` times its RMS, the magnitude of every bin put back, `rounds` times over; only the
// phases move, so the sound is the same partials at the same levels with less peak.
void flatten_peaks(std::vector<double>& x, double crest, int rounds);
// Fades the start of a sample in over `s` seconds (a half cosine). A loop that starts at the
// first sample first gets the end of its own period in front of it, so that the fade is heard
// once and the loop stays whole.
void fade_in(Wave& w, double s);
// x low-passed for a rate up/down times its own and kept at that rate. A loop is filtered as the
// endless repetition it plays as; a sample that starts with its loop has the loop's end before
// it.
std::vector<double> resample(const std::vector<double>& x, const Wave& w, size_t up, size_t down);
// After `attack` seconds, the sample falls to `sustain` over `decay` seconds as the envelope
// would (an exponential that lands on it) and stays there; a loop lies wholly after the fall,
// continued backwards by its own periods where it started sooner.
void decay_into(Wave& w, double attack, double decay, double sustain);
// Harmonic amplitudes of the basic waves, h from 1.
double wave_harmonic(const std::string& wave, int h, const Params& p);
// Resonant low-pass response at f for cutoff fc: 2 or 4 poles.
double lowpass_gain(double f, double fc, double q, int poles);
// Formant peaks: triples of Hz, gain, width Hz.
double formant_gain(double f, const std::vector<double>& fm);

// --- the pitched kinds (synth_pitched.cpp) ---------------------------------------------------

Wave render_tone(const Params& p, double root_hz, Rng& rng);
Wave render_pad(const Params& p, double root_hz, Rng& rng);
Wave render_pluck(const Params& p, double root_hz, Rng& rng);
Wave render_fm(const Params& p, double root_hz, Rng&);
Wave render_piano(const Params& p, double root_hz, Rng& rng);

// --- the drums: one-shots at their own rate (synth_drums.cpp) --------------------------------

Wave render_kick(const Params& p, Rng& rng);
Wave render_snare(const Params& p, Rng& rng);
Wave render_hat(const Params& p, Rng& rng);
Wave render_clap(const Params& p, Rng& rng);
Wave render_tom(const Params& p, Rng& rng);
Wave render_brush(const Params& p, Rng& rng);
Wave render_shaker(const Params& p, Rng& rng);
Wave render_hand(const Params& p, Rng& rng);
Wave render_crash(const Params& p, Rng& rng);
Wave render_riser(const Params& p, Rng& rng);
Wave render_rim(const Params& p, Rng& rng);

}  // namespace songc::parts
