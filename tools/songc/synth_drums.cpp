// The drums: one-shots rendered at their own rate.
#include "songc/synth_parts.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <sstream>

namespace songc::parts {

// ---- drums: one-shots at their own rate ----

Wave render_kick(const Params& p, Rng& rng) {
  const double start = p.num("start", 180), end = p.num("end", 48);
  const double sweep = p.num("sweep", 0.04), decay = p.num("decay", 0.35);
  const double click = p.num("click", 0.3), drive = p.num("drive", 1.5);
  // Five decay constants: by then the envelope is at e^-5, about 0.7% of full level, and the fade
  // at the end takes the last 20 ms down to zero so the cut is silent. The default 0.35 gives 1.75
  // s, or 77,175 samples.
  const size_t total = seconds(decay * 5);
  std::vector<double> out(total);
  double phase = 0;
  Biquad hp = Biquad::make(Biquad::highpass, 1500, 0.7);
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    const double f = end + (start - end) * std::exp(-t / sweep);
    // Phase is summed step by step because the frequency changes at every sample; sin(2 pi f t)
    // with a moving f would sound at the wrong pitch. With the defaults f starts at 180 Hz and is
    // near 97 Hz after 40 ms.
    phase += kTwoPi * f / kSampleRate;
    double v = std::sin(phase) * std::exp(-t / decay) * std::min(1.0, t / 0.0008);
    // Dividing by tanh(drive) keeps a full-scale input at full scale, so drive changes the shape
    // and not the peak.
    v = std::tanh(drive * v) / std::tanh(drive);
    // Added after the saturation and outside the 0.8 ms onset ramp, so the click stays sharp and
    // drive leaves it alone.
    v += click * hp.run(rng.noise()) * std::exp(-t / 0.004);
    out[i] = v;
  }
  fade_out(out, 0.02);
  return finish_drum(out);
}

Wave render_snare(const Params& p, Rng& rng) {
  const double tone = p.num("tone", 190), decay = p.num("decay", 0.18);
  const double noise = p.num("noise", 0.8), tonelevel = p.num("body", 0.6);
  const double snappy = p.num("snappy", decay);
  const double cut = p.num("cutoff", 5000);
  // The longer of the two decays sets the length, or a snappy above decay would have its noise cut
  // off.
  const size_t total = seconds(std::max(decay, snappy) * 6);
  std::vector<double> out(total);
  Biquad bp = Biquad::make(Biquad::bandpass, cut, 0.6), hp = Biquad::make(Biquad::highpass, 900, 0.7);
  double ph1 = 0, ph2 = 0;
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    const double f = tone * (1 + 0.5 * std::exp(-t / 0.01));
    // The second mode needs its own phase: 1.62 is not a whole ratio, so it cannot be had from a
    // wrapped ph1. Both start 1.5 times too high (285 Hz for a tone of 190) and settle within some
    // 10 ms.
    ph1 += kTwoPi * f / kSampleRate, ph2 += kTwoPi * f * 1.62 / kSampleRate;
    const double body = (std::sin(ph1) + 0.5 * std::sin(ph2)) * std::exp(-t / (decay * 0.5));
    const double n = hp.run(bp.run(rng.noise()) * 2 + rng.noise() * 0.3) * std::exp(-t / snappy);
    out[i] = (tonelevel * body + noise * n) * std::min(1.0, t / 0.0005);
  }
  fade_out(out, 0.02);
  return finish_drum(out);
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
      // The comparison counts as 0 or 1 and drops the fifth partial where it would pass 20 kHz:
      // 369.6 * 40 = 14,784 stays, 522.7 * 40 = 20,908 goes. The third needs no test, as the
      // highest is 800 * 24 = 19,200.
      m += std::sin(ph[k]) + std::sin(3 * ph[k]) / 3 + std::sin(5 * ph[k]) / 5 * (freqs[k] * 40 < 20000);
    }
    const double v = hp2.run(hp1.run(rng.noise() + metal * m * 0.3));
    out[i] = v * std::exp(-t / decay) * std::min(1.0, t / 0.0003);
  }
  fade_out(out, 0.005);
  // Goes to finish directly, so the peaks are normalised but not rounded off as finish_drum does;
  // a root of 0 marks a sample without pitch.
  return finish(out, 0);
}

Wave render_clap(const Params& p, Rng& rng) {
  const double decay = p.num("decay", 0.15), freq = p.num("freq", 1200);
  // The decay starts 30 ms in, so the extra 40 ms leaves room for six full decay constants and
  // then the 10 ms fade.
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
  return finish_drum(out);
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
    // The noise falls under both exponentials, so it is gone long before the tone: with the
    // default decay its time constant is about 27 ms against 300.
    out[i] = (std::sin(phase) + noise * lp.run(rng.noise()) * std::exp(-t / 0.03)) * std::exp(-t / decay) *
             std::min(1.0, t / 0.001);
  }
  fade_out(out, 0.02);
  return finish_drum(out);
}

// A brush on a snare: band-passed noise with a soft attack (a sweep when slow, a tap when fast).
Wave render_brush(const Params& p, Rng& rng) {
  const double attack = p.num("attack", 0.01), decay = p.num("decay", 0.12), freq = p.num("freq", 4000);
  const size_t total = seconds(attack + decay * 6);
  std::vector<double> out(total);
  Biquad bp = Biquad::make(Biquad::bandpass, freq, 0.5), hp = Biquad::make(Biquad::highpass, 600, 0.7);
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    // The quarter sine reaches 1 just where the exponential starts from 1, so the two join without
    // a step. An attack of 0 never takes the first branch and so never divides by zero.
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
      // One glide multiplies every mode, which keeps their ratios fixed while the pitch falls.
      ph[k] += kTwoPi * pitch * ratios[k] * glide / kSampleRate;
      // Higher modes die sooner: the sixth decays five times as fast as the first, 50 ms against
      // 250 by default.
      v += levels[k] * std::sin(ph[k]) * std::exp(-t * (1 + k * 0.8) / decay);
    }
    v += slap * 3 * bp.run(rng.noise()) * std::exp(-t / 0.012);
    out[i] = v * std::min(1.0, t / 0.0005);
  }
  fade_out(out, 0.01);
  return finish_drum(out);
}

// Cymbals: many inharmonic sines and high-passed noise.
Wave render_crash(const Params& p, Rng& rng) {
  const double decay = p.num("decay", 1.2), cut = p.num("cutoff", 3000), ping = p.num("ping", 0.2);
  const size_t total = seconds(std::min(decay * 4, 6.0));
  std::vector<double> out(total, 0.0);
  for (int k = 0; k < 60; ++k) {
    const double f = 400 * std::pow(28.0, rng.uniform());  // 400 Hz .. 11 kHz
    // Each sine is a complex number turned by a fixed angle per sample, which spares a sin() call
    // for every sample of all 60 partials.
    const std::complex<double> rot = std::polar(1.0, kTwoPi * f / kSampleRate);
    std::complex<double> z = std::polar(1.0, kTwoPi * rng.uniform());
    // Per-sample factor for a time constant of 0.5 to 1.5 times decay, so the partials thin out
    // unevenly. The random draws are taken in a fixed order; moving one changes the sound a seed
    // gives.
    const double d = std::exp(-1 / (kSampleRate * decay * (0.5 + rng.uniform())));
    double a = 0.02;
    for (size_t i = 0; i < total; ++i) out[i] += a * z.imag(), z *= rot, a *= d;
  }
  Biquad hp = Biquad::make(Biquad::highpass, cut, 0.7), hp2 = Biquad::make(Biquad::highpass, cut, 0.7);
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / kSampleRate;
    // out still holds the sum of sines here and is read again below before being overwritten, so
    // this must stay ahead of the assignment.
    const double n = hp2.run(hp.run(rng.noise() + ping * out[i] * 10));
    out[i] = (n * std::exp(-t / decay) + out[i] * ping) * std::min(1.0, t / 0.001);
  }
  // A longer fade than the other drums get, since four decay constants, or fewer once the 6 s cap
  // applies, leave the tail still sounding.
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
      // The centre moves by equal ratios in equal times: halfway from 300 to 8000 Hz it is at
      // about 1549, not 4150. Redesigning every 32 samples (0.7 ms) saves work, and i = 0 sets the
      // filter before its first use.
      Biquad nb = Biquad::make(Biquad::bandpass, from * std::pow(to / from, x), 2.0);
      // The new filter takes over the running values of the old one; starting afresh at each
      // redesign would be heard as a buzz.
      nb.x1 = bp.x1, nb.x2 = bp.x2, nb.y1 = bp.y1, nb.y2 = bp.y2;
      bp = nb;
    }
    // The last factor drops below 1 only in the final 2% (80 ms of the default 4 s) and closes the
    // swell without a fade_out.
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
    // ph is left to grow: wrapping it at a full turn would make the 2.7 partial jump.
    out[i] = (std::sin(ph) + 0.5 * std::sin(2.7 * ph) + bp.run(rng.noise())) * std::exp(-t / decay);
  }
  fade_out(out, 0.005);
  return finish_drum(out);
}

}  // namespace songc::parts
