#pragma once
// Instrument synthesis for the song compiler: every sample of the disk's modules is made here,
// at build time, from the parameters written in the song source.
//
// Pitched instruments get one sample per octave that the song plays them in, each rendered at
// the octave's F# and band-limited so that its highest partial stays below 20 kHz even at the
// top of its octave; sustained tones loop over whole periods of every partial, so loops are
// seamless by construction. Drums are one-shots that play at their own rate on C-4.
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "xm/xm_writer.h"

namespace songc {

inline constexpr double kSampleRate = 44100.0;

// A bad parameter or definition; the compiler adds the file and line.
struct SongError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The name=value pairs of one instrument definition. Reading a key marks it used, so that
// keys no kind reads can be reported as mistakes.
class Params {
 public:
  std::map<std::string, std::string> values;

  bool has(const std::string& key) const;
  double num(const std::string& key, double fallback) const;
  std::string text(const std::string& key, const std::string& fallback) const;
  std::vector<double> list(const std::string& key) const;  // comma-separated numbers
  std::vector<std::string> unused() const;

 private:
  mutable std::set<std::string> used_;
};

struct InstrumentDef {
  std::string name;
  std::string kind;
  Params params;
};

// One rendered sample (at 44,100 Hz as rendered). root_hz is the pitch it sounds at when played at its own
// rate (0 for drums, which play at their own rate on C-4).
struct Wave {
  std::vector<float> data;
  double rate = kSampleRate;  // samples a second
  bool looped = false;
  uint32_t loop_start = 0;
  uint32_t loop_length = 0;
  double root_hz = 0;
};

bool is_pitched(const std::string& kind);
bool sustains(const std::string& kind);  // its notes hold until keyed off: the samples loop
bool is_known_kind(const std::string& kind);

// Renders one sample of the instrument; for pitched kinds centred on root_hz.
Wave render(const InstrumentDef& def, double root_hz, uint64_t seed);

// The sample's relative note and finetune that make XM note C-4 sound at 261.63 Hz (pitched) or
// play the sample at 44,100 Hz (drums).
void tune_sample(double root_hz, xm::Sample& sample, double rate = kSampleRate);

// What the disk stores of a rendered sample: at a half or a quarter of the rate where it holds
// next to nothing above those rates' bands (a loop kept whole), a one-shot's tail cut where it
// has decayed below what its resolution holds (-60 dB of its peak, -45 dB in 8 bits).
// Rates under lowest_rate (a fraction of 44.1 kHz) are not used.
Wave keep_for_disk(const Wave& w, bool eight_bits, double lowest_rate = 0);

// Every sample kept as rendered, at 44.1 kHz in 16 bits (songc --full-rate): the reference the
// stored songs' haze is measured against.
void store_at_full_rate(bool on);

// The XM instrument: samples for the octaves in notes_used (XM notes 1..96 as bits 0..95),
// envelope converted to ticks at ticks_per_second. A short attack is not drawn in the envelope
// (players would hold the note silent for its first tick, then step it up a tick at a time)
// but faded into the start of every sample. With attack_in_pattern the envelope starts at full level whatever
// the attack: the pattern then swells each note (see the song compiler), because libmikmod restarts the
// envelope at every tone-portamento note. With makeup above 1 (at most kMostMakeUp) every sample is made that
// much louder, into the room above the peak samples are normalised to: the song's gain asked more of it than
// its volumes can give.
inline constexpr double kKeepWhole = 1e9;  // heard seconds where a sample is kept whole

// With heard (seconds each XM note 1..96, at 0..95, is let sound, at its own pitch) a one-shot
// sample keeps no more than its notes can reach of it; the rest is never heard.
xm::Instrument build_instrument(const InstrumentDef& def, const std::bitset<96>& notes_used,
                                double ticks_per_second, bool attack_in_pattern = false, double makeup = 1,
                                const std::array<double, 96>* heard = nullptr);

// The most an instrument's samples are raised to make up for volumes that stop at 64: from the
// peak every sample is normalised to (0.9) up to 0.99.
inline constexpr double kMostMakeUp = 1.1;
// The loudest volume the gain takes an instrument to: Shadows' busy bass, held at 64, measured
// 1.6 dB under libopenmpt's level in libmikmod and clicked twice as often as at 60.
inline constexpr double kLoudestVolume = 60;

// The instrument's env=attack,decay,sustain,release, or nothing when it has no envelope.
std::vector<double> envelope_values(const InstrumentDef& def);

// Attacks shorter than this are faded into the samples themselves: drawn in the envelope they
// would rise tick by tick, in steps that libmikmod does not smooth at low volumes.
inline constexpr double kLongestSampleAttack = 0.3;  // seconds

// Frequency of XM note n (1 = C-0, 49 = C-4 = 261.63 Hz).
double note_hz(int note);

}  // namespace songc
