#include "songc/synth.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <set>
#include <sstream>

#include "songc/synth_parts.h"

namespace songc {

using namespace parts;

namespace {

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
  if (v.size() != 4)
    throw SongError("env needs four values: attack,decay,sustain,release (seconds, level 0..1)");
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

namespace {
bool g_full_rate = false;
}  // namespace

void store_at_full_rate(bool on) { g_full_rate = on; }

Wave keep_for_disk(const Wave& in, bool eight_bits, double lowest_rate) {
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
    if (double(up) / double(down) < lowest_rate) continue;
    if (w.looped && ((w.loop_start * up) % down || (w.loop_length * up) % down)) continue;
    if (x.size() < 64 * down || above[0] <= 0) continue;
    if (above[size_t(0.45 * double(up) / double(down) * double(n))] > above[0] * kLostAtLowerRate) continue;
    x = resample(x, w, up, down);
    w.rate = kSampleRate * double(up) / double(down);
    if (w.looped)
      w.loop_start = uint32_t(w.loop_start * up / down), w.loop_length = uint32_t(w.loop_length * up / down);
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
                                double ticks_per_second, bool attack_in_pattern, double makeup,
                                const std::array<double, 96>* heard) {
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
    if (env_values.size() != 4)
      throw SongError("env needs four values: attack,decay,sustain,release (seconds, level 0..1)");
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
  // The quiet instruments (pads and strings, the electric piano, the piano: what carries the
  // openings, breakdowns and endings) stay in 16 bits at two thirds of the rate or more: in 8 bits
  // their dither, and at a half or a quarter the images libmikmod's interpolation draws above the
  // stored band, were a haze over the quiet passages above 12 kHz (a bright one that is hazy even
  // at two thirds is kept whole with full=)
  const bool quiet_kind = def.kind == "pad" || def.kind == "fm" || def.kind == "piano";
  const bool eight_bits = !g_full_rate && !quiet_kind && (!kind.pitched || sustains(def.kind));
  const double lowest_rate = quiet_kind ? 0.6 : 0.0;
  // full=octaves: the samples of those octaves kept at 44.1 kHz in 16 bits whatever their
  // content, for what is heard in quiet passages where the images of a lower rate and the dither
  // of 8 bits would be a haze above and between its partials
  std::set<int> full_octaves;
  if (kind.pitched)
    for (double o : p.list("full")) {
      if (o < 0 || o > 7 || o != std::floor(o)) throw SongError("full= takes octaves 0 to 7");
      full_octaves.insert(int(o));
    }
  Rng dither(seed ^ 0x5EEDull);
  // the longest stretch of a sample whose root is root_hz (0: played at its own rate on C-4) that
  // the song's notes reach, in seconds of the sample as rendered
  auto reached = [&](double root_hz, const std::function<bool(size_t)>& plays) {
    if (!heard) return kKeepWhole;
    double most = 0;
    for (size_t n = 0; n < 96; ++n)
      if (plays(n) && (*heard)[n] > 0)
        most = std::max(most, (*heard)[n] * note_hz(int(n) + 1) / (root_hz > 0 ? root_hz : note_hz(49)));
    return most;
  };
  auto to_sample = [&](Wave w, const std::string& name, double keep_seconds, bool full = false) {
    const bool eight = eight_bits && !full;
    for (float& v : w.data) v = float(v * std::min(makeup, kMostMakeUp));
    // a one-shot's end that no note reaches is not kept (with room for vibrato and the ramps,
    // and a fade where it ends)
    const size_t keep = seconds(std::min(keep_seconds * 1.03 + 0.1, 1e4));
    if (!g_full_rate && !w.looped && keep < w.data.size()) {
      w.data.resize(keep);
      std::vector<double> x(w.data.begin(), w.data.end());
      fade_out(x, 0.05);
      w.data.assign(x.begin(), x.end());
    }
    if (!g_full_rate && !full) w = keep_for_disk(w, eight, lowest_rate);
    fade_in(w, fade_in_s * w.rate / kSampleRate);
    if (decay_s > 0) decay_into(w, fade_in_s, decay_s, sustain);
    xm::Sample s;
    s.name = name.substr(0, 22);
    s.data.reserve(w.data.size());
    if (eight) {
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
      ins.samples.push_back(to_sample(w, def.name, kKeepWhole));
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
      ins.samples.push_back(to_sample(full, def.name, kKeepWhole));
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
    for (int n = 0; n < 96; ++n) {
      const int o = n / 12;
      size_t best = 0;
      for (size_t i = 0; i < octaves.size(); ++i)
        if (std::abs(octaves[i] - o) < std::abs(octaves[best] - o)) best = i;
      ins.note_to_sample[size_t(n)] = uint8_t(best);
    }
    for (size_t i = 0; i < octaves.size(); ++i) {
      const int o = octaves[i];
      const double root = note_hz(o * 12 + 7);  // F# of the octave
      Wave w = render(def, root, seed + uint64_t(o) * 7919);
      const double keep = reached(w.root_hz, [&](size_t n) { return ins.note_to_sample[n] == i; });
      ins.samples.push_back(
          to_sample(w, def.name + " o" + std::to_string(o), keep, full_octaves.count(o) > 0));
    }
  } else {
    ins.samples.push_back(to_sample(render(def, 0, seed), def.name, reached(0, [](size_t) { return true; })));
  }

  if (!env_values.empty()) ins.volume_envelope = adsr_envelope(env_values, ticks_per_second);
  const std::vector<double> vib = p.list("vib");  // depth, rate, sweep (XM units)
  if (!vib.empty()) {
    if (vib.size() != 3)
      throw SongError("vib needs three values: depth (0..15), rate (0..63), sweep (ticks)");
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
