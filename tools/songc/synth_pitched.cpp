// The pitched kinds: additive tones, spectral pads, plucked strings, FM and the piano.
#include "songc/synth_parts.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <sstream>

namespace songc::parts {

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
  // Key tracking is measured from 261.63 Hz: at keytrack 0.5 a root one octave higher turns a
  // cutoff of 1000 into 1414 Hz.
  const double cutoff = p.num("cutoff", 0) * std::pow(root_hz / 261.63, keytrack);
  const double envcut = p.num("envcut", 0) * std::pow(root_hz / 261.63, keytrack);
  const double cutdecay = p.num("cutdecay", 0.2);
  const double q = p.num("reso", 0.707);
  const int poles = int(p.num("poles", 2));
  const double attack_s = envcut > 0 ? std::min(5 * cutdecay, 3.0) : 0;
  const size_t attack = seconds(attack_s) / 12 * 12;
  const std::vector<double> formants = p.list("formant");

  // The pitch is rounded to whole cycles per loop: 261.63 Hz over 0.25 s is 65.4 cycles, so 65,
  // and f0 is about 260 Hz. That is why finish gets f0 and not root_hz.
  long k0 = std::max(1l, std::lround(root_hz * double(loop) / kSampleRate));
  // The sub-octave takes k0 / 2 cycles, so 65 goes up to 66 to leave it a whole 33.
  if (sub > 0 && k0 % 2) ++k0;
  const double f0 = double(k0) * kSampleRate / double(loop);

  struct Partial {
    long cycles;
    double amp;
    double hz;
    long phase;
  };
  std::vector<Partial> partials;
  auto add = [&](long cycles, double amp) {
    const double hz = double(cycles) * kSampleRate / double(loop);
    // Judged at the zone's top note: 15000 Hz would play there at 20023 and is dropped. A dropped
    // partial draws no random phase.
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
      // A slight detune can round back to the centre's count, as 65 cycles plus 10 cents is 65.38.
      // One cycle more or less keeps the voice beating against the centre.
      if (spread != 0 && kv == kc) kv += spread > 0 ? 1 : -1;
      const double vamp = 1.0 / std::sqrt(double(size_t(voices) * chord.size()));
      for (int h = 1; double(h * kv) * kSampleRate / double(loop) * kTopOfZone < kHighestPartialHz; ++h)
        add(h * kv, vamp * wave_harmonic(wave, h, p));
    }
  if (sub > 0) add(k0 / 2, sub);

  // amplitude of each partial at a time: filter and formants
  auto gain_at = [&](const Partial& pt, double t) {
    double fc = cutoff;
    if (envcut > 0 && t < attack_s) {
      const double e0 = std::exp(-attack_s / cutdecay);
      // Taking off e0 and rescaling makes the sweep land exactly on cutoff at attack_s; a bare
      // exponential would still be above it there and the filter would jump.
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
    // A partial can be audible during the sweep alone, so its loudest moment decides whether it is
    // skipped.
    for (size_t b = 0; b < attack; b += kBlock) g_max = std::max(g_max, gain_at(pt, double(b) / kSampleRate));
    if (g_max < 1e-5) continue;
    // The table holds one sine cycle over the whole loop, so stepping by the partial's cycle count
    // brings idx back to its start after exactly loop samples. The step is below loop, so one
    // subtraction is enough to wrap.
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
    // bw is in cents at the root: 40 cents on 261.63 Hz is 6.1 Hz. With bwscale 1 the band widens
    // in step with h; with 0 it keeps the same width in Hz.
    const double bw_hz = (std::pow(2.0, bw / 1200) - 1) * root_hz * std::pow(h, bwscale);
    if ((fh + bw_hz) * kTopOfZone >= kHighestPartialHz) break;
    const double a =
        wave_harmonic(wave, h, p) * lowpass_gain(fh, cutoff, q, poles) * formant_gain(fh, formants);
    if (a == 0) continue;
    const double centre = fh / kSampleRate * double(n);
    const double width = std::max(1.0, bw_hz / kSampleRate * double(n));
    // Three widths out the curve is down to about 0.0001. The limits keep bin 0 and bin n / 2
    // empty.
    const long lo = std::max(1l, long(centre - 3 * width)),
               hi = std::min(long(n / 2) - 1, long(centre + 3 * width));
    for (long i = lo; i <= hi; ++i) {
      const double x = (double(i) - centre) / width;
      // Dividing by the root of the width keeps a harmonic's energy about the same however wide it
      // is spread.
      amp[size_t(i)] += a * std::exp(-x * x) / std::sqrt(width);
    }
  }
  std::vector<std::complex<double>> spectrum(n);
  for (size_t i = 1; i < n / 2; ++i) {
    const double ph = kTwoPi * rng.uniform();
    spectrum[i] = std::polar(amp[i], ph);
    // The mirrored half must be the conjugate, or the inverse FFT would not come out real and
    // real() would drop part of it.
    spectrum[n - i] = std::conj(spectrum[i]);
  }
  fft(spectrum, true);
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = spectrum[i].real();
  // random phases peak at 4-5 times the RMS; the same spectrum with flatter phases mixes louder
  flatten_peaks(out, kFlatCrest, kFlatRounds);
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
  // One trip round the string must last one period. The averaging below takes about s samples of
  // it, the line a whole number, and the all-pass the fraction left over.
  const double d = kSampleRate / root_hz - s;
  long delay = long(d);
  double frac = d - double(delay);
  // The all-pass delay is kept between 0.2 and 1.2: nearer 0, c approaches 1 and the filter rings.
  // So 100.1 samples become a line of 99 and a fraction of 1.1.
  if (frac < 0.2) --delay, frac += 1;
  const double c = (1 - frac) / (1 + frac);
  // The loss per trip that brings the string to 0.001, or -60 dB, after decay seconds; the
  // averaging takes its own share of the highs on top.
  const double rho = std::pow(0.001, 1 / (root_hz * decay));
  std::vector<double> line(static_cast<size_t>(delay));
  double lp = 0;
  for (double& v : line) v = lp += bright * (rng.noise() - lp);
  if (pick > 0) {
    const size_t at = size_t(std::max(1.0, pick * double(delay)));
    // The copy keeps these differences between original samples; read in place, earlier results
    // would feed into later ones.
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
    // The list gives gain before q, while make takes q first. An incomplete triple at the end is
    // ignored.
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
  // The same zone limit as in render_tone: with the default ratio of 14 the tine drops out for
  // roots from about 1070 Hz up.
  const bool tine_fits = root_hz * tratio * kTopOfZone < kHighestPartialHz;
  for (size_t i = 0; i < total; ++i) {
    const double t = double(i) / rate;
    // The depth falls from index to index * ifloor, by default from 2 to 0.4, so the tone is
    // brightest when struck.
    const double idx = index * (ifloor + (1 - ifloor) * std::exp(-t / idecay));
    const double m = std::sin(pm + fb * last_m);
    last_m = m;
    double v = std::sin(pc + idx * m);
    if (detune != 0) v = 0.5 * (v + std::sin(pc2 + idx * m));
    double env = std::exp(-t / decay);
    if (t < attack) env *= t / attack;
    v *= env;
    // Added after env is applied, so the tine has only its own decay, and a half-millisecond ramp
    // against a click.
    if (tine > 0 && tine_fits) v += tine * std::sin(pt) * std::exp(-t / tdecay) * std::min(1.0, t / 0.0005);
    x[i] = v;
    pc = std::fmod(pc + wc, kTwoPi), pc2 = std::fmod(pc2 + wc2, kTwoPi);
    pm = std::fmod(pm + wm, kTwoPi), pt = std::fmod(pt + wt, kTwoPi);
  }
  // The cutoff is a fraction of the oversampled rate. Filtering before three of four samples are
  // dropped keeps sidebands above half the output rate from folding back into the sound.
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
      // Stiffness pushes the upper partials sharp: at 0.0003 the tenth lies at 10.15 times f0.
      const double fh = f0 * h * std::sqrt(1 + stiff * h * h);
      if (fh * kTopOfZone >= kHighestPartialHz) break;
      // Partials with a node near the strike point come out weak: at 0.13 the eighth gets 0.125 of
      // its weight. More hardness makes the roll-off with h gentler.
      const double a = std::abs(std::sin(kPi * h * strike)) / std::pow(h, 1.6 - hardness) / strings;
      const double tau = decay / (1 + 0.06 * std::pow(h, 1.6));
      const std::complex<double> rot = std::polar(1.0, kTwoPi * fh / kSampleRate);
      // Multiplying by rot turns z one sample onward, so the inner loop needs no sine call; the
      // imaginary part is the wave.
      std::complex<double> z = std::polar(1.0, kTwoPi * rng.uniform());
      const double fast = std::exp(-1 / (kSampleRate * tau * 0.25)),
                   slow = std::exp(-1 / (kSampleRate * tau));
      // 60% dies away with a quarter of the time constant, and the other 40% rings on.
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
    for (size_t i = 0; i < n && i < total; ++i)
      out[i] += thump * lp.run(rng.noise()) * (1 - double(i) / double(n));
  }
  // The partials start at random phases, so the first sample need not be zero; the ramp keeps that
  // from clicking.
  const size_t ramp = seconds(0.001);
  for (size_t i = 0; i < ramp && i < total; ++i) out[i] *= double(i) / double(ramp);
  dc_block(out);
  fade_out(out, 0.05);
  return finish(out, root_hz);
}

}  // namespace songc::parts
