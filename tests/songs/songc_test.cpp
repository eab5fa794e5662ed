// The song compiler: its notation, its errors, and the samples it synthesises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "songc/song.h"
#include "songc/synth.h"

namespace {

const char* kHeader =
    "tempo 125\n"
    "channels a b:drum e:40\n"
    "instrument t tone wave=sine vol=40\n"
    "instrument d kick\n"
    "kit k=d:c4:20\n"
    "phrase m c4:2 e4:2\n";

songc::Song song_with(const std::string& body) {
  return songc::parse_song(std::string(kHeader) + body, "t.song");
}

std::vector<xm::Cell> cells_of(const std::string& line) {
  const songc::Song s = song_with("section s\n  a: " + line + "\norder s\n");
  return songc::expand_line(s, s.sections[0].lines.at(0), 64, false);
}

struct Expect {
  int row;
  uint8_t note, instrument, volume, effect, param;
};

TEST(SongNotation, LinesExpandToTrackerCells) {
  struct Case {
    const char* line;
    std::vector<Expect> cells;  // every other cell of the line must be empty
  };
  const Case cases[] = {
      // notes, durations, volumes (hex), key off
      {"%t c4:4 d#4:2v20 =:2", {{0, 49, 1, 0, 0, 0}, {4, 52, 1, 0x30, 0, 0}, {6, 97, 0, 0, 0, 0}}},
      // an effect on the first row (+) and on the rows after it (~); on all rows (*)
      {"%t c4:4+A05~4A4",
       {{0, 49, 1, 0, 0xA, 0x05}, {1, 0, 0, 0, 4, 0xA4}, {2, 0, 0, 0, 4, 0xA4}, {3, 0, 0, 0, 4, 0xA4}}},
      {"%t c4:2*037 .:2+F50", {{0, 49, 1, 0, 0, 0x37}, {1, 0, 0, 0, 0, 0x37}, {2, 0, 0, 0, 0xF, 0x50}}},
      // a grid of kit letters, one row each; a kit letter as an event with its own volume
      {"'k..k", {{0, 49, 2, 0x30, 0, 0}, {3, 49, 2, 0x30, 0, 0}}},
      {"k:2v10 k", {{0, 49, 2, 0x20, 0, 0}, {2, 49, 2, 0x30, 0, 0}}},
      // default step, repeat groups, phrases moved up and down
      {"/3 (%t c4 .)x2", {{0, 49, 1, 0, 0, 0}, {6, 49, 1, 0, 0, 0}}},
      {"%t @m+2 @m-12", {{0, 51, 1, 0, 0, 0}, {2, 55, 1, 0, 0, 0}, {4, 37, 1, 0, 0, 0}, {6, 41, 1, 0, 0, 0}}},
      // a tone-portamento note slides the sounding voice: no instrument, nothing restarts
      {"%t c4 f4:1+3FF", {{0, 49, 1, 0, 0, 0}, {1, 54, 0, 0, 3, 0xFF}}},
      {"%t Bb3 b3 C-4 cb4",
       {{0, 47, 1, 0, 0, 0}, {1, 48, 1, 0, 0, 0}, {2, 49, 1, 0, 0, 0}, {3, 48, 1, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<xm::Cell> cells = cells_of(c.line);
    std::vector<xm::Cell> want(64);
    for (const Expect& e : c.cells) want[size_t(e.row)] = {e.note, e.instrument, e.volume, e.effect, e.param};
    for (int r = 0; r < 64; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      EXPECT_EQ(cells[size_t(r)].note, want[size_t(r)].note);
      EXPECT_EQ(cells[size_t(r)].instrument, want[size_t(r)].instrument);
      EXPECT_EQ(cells[size_t(r)].volume, want[size_t(r)].volume);
      EXPECT_EQ(cells[size_t(r)].effect, want[size_t(r)].effect);
      EXPECT_EQ(cells[size_t(r)].param, want[size_t(r)].param);
    }
  }
}

TEST(SongNotation, LikeTransposesAllButDrumsAndEchoesCrossSections) {
  const songc::Song s = song_with(
      "section s 4\n  a: %t c4:3 e4:1\n  b: 'k\n"
      "section u 4 like s +5\n"
      "order s u\n"
      "echo a e 2 0.5\n");
  const std::vector<xm::Pattern> t = songc::song_timeline(s);
  ASSERT_EQ(t.size(), 3u);
  const int nch = 4;  // three channels, padded to even
  // the song rings out: the tone still held at its end is keyed off on rows of its own, its
  // echo two rows later
  EXPECT_EQ(t[2].cells[0 * nch + 0].note, xm::kNoteOff);
  EXPECT_EQ(t[2].cells[2 * nch + 2].note, xm::kNoteOff);
  EXPECT_GE(t[2].rows * 6 * 2.5 / 125, 0.2) << "as long as t's release";
  EXPECT_EQ(t[1].cells[0 * nch + 0].note, 49 + 5);  // a moved up a fourth
  EXPECT_EQ(t[1].cells[0 * nch + 1].note, 49);      // the drum channel stays
  // the echo: two rows later on e, half the sample's volume (40 -> 20), panned by effect 8
  EXPECT_EQ(t[0].cells[2 * nch + 2].note, 49);
  EXPECT_EQ(t[0].cells[2 * nch + 2].volume, 0x10 + 20);
  EXPECT_EQ(t[0].cells[2 * nch + 2].effect, 8);
  EXPECT_EQ(t[0].cells[2 * nch + 2].param, 128 + 51);
  // e4 on the last row of s echoes onto row 1 of u, across the boundary
  EXPECT_EQ(t[1].cells[1 * nch + 2].note, 53);
  // u's own first note echoes on its row 2
  EXPECT_EQ(t[1].cells[2 * nch + 2].note, 54);
}

TEST(SongNotation, ChannelPanningRidesOnTheNotesOrInTheSamples) {
  // t also plays on the unpanned channel a, so its notes on e carry e's panning: in the effect,
  // or in the volume column when the effect is taken
  const songc::Song shared = song_with("section s 2\n  a: %t c4\n  e: %t c4+4A4 d4\norder s\n");
  const std::vector<xm::Pattern> t = songc::song_timeline(shared);
  EXPECT_EQ(t[0].cells[0 * 4 + 2].effect, 4);
  EXPECT_EQ(t[0].cells[0 * 4 + 2].volume, 0xC0 + (128 + 51) / 16);
  EXPECT_EQ(t[0].cells[1 * 4 + 2].effect, 8);
  EXPECT_EQ(t[0].cells[0 * 4 + 0].effect, 0);
  // alone on e, t's samples are panned as e is and its notes carry no panning, which leaves
  // their columns to the fades
  const xm::Module alone = songc::compile_song(song_with("section s 4\n  e: %t c4:2 d4:2\norder s\n"));
  for (const xm::Sample& smp : alone.instruments[0].samples) EXPECT_EQ(smp.panning, 128 + 51);
  for (int r = 0; r < 4; ++r) {
    const xm::Cell& c = alone.patterns[0].cells[size_t(r) * 4 + 2];
    EXPECT_NE(c.effect, 8) << "row " << r;
    EXPECT_FALSE(c.volume >= 0xC0 && c.volume <= 0xCF) << "row " << r;
  }
}

TEST(SongErrors, TellWhatIsWrongAndWhere) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"section s\n  a: %t c4:65\norder s\n", "t.song:8: 'c4:65' runs past the end of the section"},
      {"section s\n  a: %x c4\norder s\n", "t.song:8: no instrument named 'x'"},
      {"section s\n  a: c4\norder s\n", "t.song:8: note 'c4' comes before any %instrument"},
      {"section s\n  a: %t @nope\norder s\n", "t.song:8: no phrase named 'nope'"},
      {"section s\n  a: %t (c4\norder s\n", "t.song:8: '(' without ')'"},
      {"section s\n  a: %t c4+Z\norder s\n", "t.song:8: cannot read '+Z'"},
      {"section s\n  a: %t c4v41\norder s\n", "t.song:8: volume in 'c4v41' is not hex 00..40"},
      {"section s\n  q: %t c4\norder s\n", "t.song:8: no channel named 'q'"},
      {"section s\n  a: %t c4\norder s x\n", "t.song:9: order names section 'x'"},
      {"instrument w wobble\n", "t.song:7: unknown instrument kind 'wobble'"},
      {"tempo 300\n", "t.song:7: tempo '300' is not a whole number from 32 to 255"},
      {"section s\n  a: %t c4\n", "no order list"},
      {"phrase p @p\nsection s\n  a: %t @p\norder s\n", "phrases nest more than 16 deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      song_with(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const songc::SongError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(SongErrors, CompilingTellsOfUnusedParametersAndASilentFirstRow) {
  try {
    songc::compile_song(song_with("instrument z tone wave=saw cutof=300\nsection s\n  a: %z c4\norder s\n"));
    ADD_FAILURE() << "accepted";
  } catch (const songc::SongError& e) {
    EXPECT_NE(
        std::string(e.what()).find("t.song:7: instrument z (tone) has parameters it does not use: cutof"),
        std::string::npos)
        << e.what();
  }
  try {
    songc::compile_song(song_with("section s\n  a: %t .:2 c4\norder s\n"));
    ADD_FAILURE() << "accepted";
  } catch (const songc::SongError& e) {
    EXPECT_NE(std::string(e.what()).find("the first row of the song must sound a note"), std::string::npos)
        << e.what();
  }
}

TEST(SongCompiler, SameBytesOnEveryBuild) {
  const std::string src = std::string(kHeader) +
                          "instrument p pluck\ninstrument q pad size=13\nsection s\n  a: %t c4 %p e5 %q g2 "
                          "=\n  b: 'k\norder s s\n";
  const std::vector<uint8_t> a = xm::write(songc::compile_song(songc::parse_song(src, "t.song")));
  const std::vector<uint8_t> b = xm::write(songc::compile_song(songc::parse_song(src, "t.song")));
  EXPECT_EQ(a, b);
  // the two identical entries share one pattern
  const xm::Module m = songc::compile_song(songc::parse_song(src, "t.song"));
  EXPECT_EQ(m.orders, (std::vector<uint8_t>{0, 0}));
}

// ---- synthesis ----

songc::InstrumentDef def(const std::string& kind, std::map<std::string, std::string> params) {
  songc::InstrumentDef d;
  d.name = "x";
  d.kind = kind;
  d.params.values = std::move(params);
  return d;
}

// Power of x at hz relative to full scale, over n samples from `from` (a Hann-windowed DFT bin).
double power_at(const std::vector<float>& x, size_t from, size_t n, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
    const double ph = 2 * M_PI * hz * double(i) / songc::kSampleRate;
    re += w * x[from + i] * std::cos(ph), im += w * x[from + i] * std::sin(ph);
  }
  return (re * re + im * im) / (double(n) * double(n));
}

double db(double p) { return 10 * std::log10(std::max(p, 1e-30)); }

TEST(Synthesis, SustainedTonesLoopWithoutASeam) {
  const songc::InstrumentDef defs[] = {
      def("tone", {{"wave", "saw"}, {"voices", "3"}, {"detune", "9"}, {"cutoff", "900"}, {"envcut", "3000"}}),
      def("tone", {{"wave", "square"}, {"chord", "0,7,12"}}),
      def("pad", {{"wave", "saw"}, {"bw", "30"}, {"size", "14"}}),
  };
  for (const auto& d : defs) {
    for (double root : {92.5, 740.0}) {
      SCOPED_TRACE(d.kind + " at " + std::to_string(root));
      const songc::Wave w = songc::render(d, root, 7);
      ASSERT_TRUE(w.looped);
      ASSERT_EQ(w.loop_start + w.loop_length, w.data.size());
      // the largest step anywhere inside the loop bounds the step across the seam
      float step = 0;
      for (size_t i = w.loop_start + 1; i < w.data.size(); ++i)
        step = std::max(step, std::abs(w.data[i] - w.data[i - 1]));
      const float seam = std::abs(w.data[w.loop_start] - w.data.back());
      EXPECT_LE(seam, step * 1.05f);
      if (w.loop_start > 0) {  // periodic from the loop start on: the sample before it is the loop's last
        EXPECT_NEAR(w.data[w.loop_start - 1], w.data.back(), 1e-4);
      }
    }
  }
}

TEST(Synthesis, NothingAboveTwentyKilohertzAtTheTopOfAnOctave) {
  // each octave's sample is played up to five semitones above its root, so whatever it holds
  // above 16.5 kHz would fold back from above 22 kHz at the top of its octave
  const double root = songc::note_hz(6 * 12 + 7);  // F#-6
  const songc::InstrumentDef defs[] = {
      def("tone", {{"wave", "saw"}, {"voices", "3"}, {"detune", "10"}}),
      def("pad", {{"wave", "square"}}),
      def("fm", {{"ratio", "3.5"}, {"index", "4"}}),
      def("pluck", {{"bright", "1"}}),
      def("piano", {{"hardness", "1"}}),
  };
  for (const auto& d : defs) {
    SCOPED_TRACE(d.kind);
    const songc::Wave w = songc::render(d, root, 3);
    const size_t n = 4096, from = std::min<size_t>(w.loop_start, w.data.size() - n);
    const double fundamental = db(power_at(w.data, from, n, root));
    double worst = -300;
    for (double hz = 16600; hz < 22000; hz += 37) worst = std::max(worst, db(power_at(w.data, from, n, hz)));
    EXPECT_LT(worst - fundamental, -60)
        << "worst at the top " << worst << " dB, fundamental " << fundamental << " dB";
  }
}

TEST(Synthesis, SamplesAreTunedSoThatCFourSoundsMiddleC) {
  const songc::InstrumentDef defs[] = {
      def("tone", {{"wave", "saw"}, {"loop", "0.5"}}),
      def("pluck", {}),
      def("fm", {}),
  };
  for (const auto& d : defs) {
    for (int octave : {1, 3, 5}) {
      SCOPED_TRACE(d.kind + " octave " + std::to_string(octave));
      const songc::Wave w = songc::render(d, songc::note_hz(octave * 12 + 7), 1);
      // the pitch the sample holds: the autocorrelation's peak near the expected period
      // (over whole periods of at least 1000 samples, so the interpolation's error stays small)
      const double period =
          songc::kSampleRate / w.root_hz * std::max(1.0, std::round(1000 * w.root_hz / songc::kSampleRate));
      const size_t from = w.loop_start + 2000, n = 4096;
      double best = -1e30, best_lag = 0;
      for (double lag = period * 0.985; lag <= period * 1.015; lag += 0.01) {
        double acc = 0;
        for (size_t i = 0; i < n; ++i) {
          const double p = double(from + i) + lag;
          const size_t k = size_t(p);
          const double f = p - double(k);
          acc += w.data[from + i] * (w.data[k] * (1 - f) + w.data[k + 1] * f);
        }
        if (acc > best) best = acc, best_lag = lag;
      }
      EXPECT_NEAR(1200 * std::log2(period / best_lag), 0, 3) << "cents off the sample's own root";
      // what XM makes of it: C-4 at 8363 Hz times 2^((relative note + finetune/128)/12)
      xm::Sample s;
      songc::tune_sample(w.root_hz, s);
      const double rate = 8363 * std::pow(2.0, (s.relative_note + s.finetune / 128.0) / 12);
      EXPECT_NEAR(1200 * std::log2(w.root_hz * rate / songc::kSampleRate / 261.6255653), 0, 1)
          << "cents off middle C";
    }
  }
}

TEST(Synthesis, EveryKindRendersAClippedFreeSampleWithoutDC) {
  for (const char* kind : {"tone", "pad", "pluck", "fm", "piano", "kick", "snare", "hat", "clap", "tom",
                           "brush", "shaker", "hand", "crash", "riser", "rim"}) {
    SCOPED_TRACE(kind);
    const songc::InstrumentDef d = def(kind, {});
    const songc::Wave w = songc::render(d, songc::is_pitched(kind) ? 440 : 0, 5);
    ASSERT_GT(w.data.size(), 100u);
    float peak = 0;
    double sum = 0;
    for (float v : w.data) peak = std::max(peak, std::abs(v)), sum += v;
    // the struck drums have their first transients rounded off under 0.65 of the full peak
    const bool struck = std::string(kind) == "kick" || std::string(kind) == "snare" ||
                        std::string(kind) == "clap" || std::string(kind) == "tom" ||
                        std::string(kind) == "hand" || std::string(kind) == "rim";
    if (struck) {
      EXPECT_LT(peak, 0.9f * 0.65f);
      EXPECT_GT(peak, 0.5f);
    } else {
      EXPECT_NEAR(peak, 0.9f, 1e-3);
    }
    EXPECT_LT(std::abs(sum / double(w.data.size())), 0.02);
    if (!w.looped) {
      EXPECT_LT(std::abs(w.data.back()), 0.01) << "a one-shot ends at rest";
    }
  }
}

}  // namespace

// ---- what the compiler writes so that libmikmod plays the notation as written ----

namespace {

const xm::Cell& cell(const std::vector<xm::Pattern>& t, size_t entry, int row, int channel, int channels) {
  return t[entry].cells[size_t(row) * size_t(channels) + size_t(channel)];
}

}  // namespace

TEST(SongPlayback, AnEmptyLineSilencesTheChannelAndTheCompilerSaysSo) {
  // a held tone (line 9) runs into a section that writes nothing on its channel (line 11)
  const songc::Song s = song_with(
      "instrument long tone env=0.01,0,1,0.8\n"
      "section s 4\n  a: %t c4:4\n  e: %long c4:4\n"
      "section u 4\n  b: 'k\n"
      "order s u\n");
  songc::Layout layout;
  const std::vector<xm::Pattern> t = songc::song_timeline(s, &layout);
  // t's release (0.2 s) is keyed off; long's (0.8 s) fades out within the row as well
  EXPECT_EQ(cell(t, 1, 0, 0, 4).note, xm::kNoteOff);
  EXPECT_EQ(cell(t, 1, 0, 0, 4).volume, 0);
  EXPECT_EQ(cell(t, 1, 0, 2, 4).note, xm::kNoteOff);
  EXPECT_EQ(cell(t, 1, 0, 2, 4).volume, 0x6F);
  ASSERT_EQ(layout.warnings.size(), 2u);
  EXPECT_NE(
      layout.warnings[0].find("t.song:11: warning: the t note of line 9 still sounds on a when section u"),
      std::string::npos)
      << layout.warnings[0];
  EXPECT_EQ(layout.entry_sections, (std::vector<std::string>{"s", "u", "(ring-out)"}));  // the kick rings on
  EXPECT_EQ(layout.empty_from_row[1][0], 0);
  EXPECT_EQ(layout.empty_from_row[1][1], -1);
  EXPECT_EQ(layout.empty_from_row[0][1], 0);
}

TEST(SongPlayback, HeldChordsKeepTheirSideAndSwellInThePattern) {
  // pad is slid by tone portamento on a panned channel, and swells over 0.5 s (19 ticks at 96 BPM)
  const songc::Song s = songc::parse_song(
      "tempo 96\nchannels p:-60 q\n"
      "instrument pad pad size=12 vol=40 env=0.5,0,1,0.3\n"
      "section s 16\n  p: %pad c4:8 e4:8+3FFv20\n"
      "order s\n",
      "t.song");
  const xm::Module m = songc::compile_song(s);
  const auto& c = m.patterns[0].cells;
  // the note starts at volume 1 and swells to its own volume (40); the chord change's volume
  // (20 of 40 scaled, 32) is reached the same way. Every step is one libmikmod need not ramp:
  // at most two volumes a tick in a slide, one in a set
  EXPECT_EQ(c[0].volume, 0x11);
  EXPECT_EQ(c[8 * 2].effect, 3);
  int volume = 1;
  for (int r = 1; r < 16; ++r) {
    const uint8_t v = c[size_t(r) * 2].volume;
    int next = volume;
    if (v >= 0x61 && v <= 0x6F)
      next -= (v & 0xF) * 5;
    else if (v >= 0x71 && v <= 0x7F)
      next += (v & 0xF) * 5;
    else if (v >= 0x10 && v <= 0x50)
      next = v - 0x10;
    EXPECT_LE(std::abs(next - volume), (v >= 0x61 && v <= 0x7F) ? 10 : 1) << "row " << r;
    volume = next;
    if (r == 7) {
      EXPECT_NEAR(volume, 40, 1) << "the swell by the chord change";
    }
  }
  EXPECT_EQ(volume, 32);
  // the pad plays only on p: its samples carry p's panning
  for (const xm::Sample& smp : m.instruments[0].samples) EXPECT_EQ(smp.panning, 128 - 76);
  // the envelope starts at full level: libmikmod restarts it at every slid note
  ASSERT_FALSE(m.instruments[0].volume_envelope.points.empty());
  EXPECT_EQ(m.instruments[0].volume_envelope.points[0].second, 64);
}

// The volume of one channel tick by tick as libmikmod plays the compiled cells; at each new
// note after the first, the volume it cuts, and every drop on the way there.
struct Cut {
  int row, cut_volume;
  std::vector<std::pair<int, int>> drops;  // (from, to) on the note's last row and before the cut
};
std::vector<Cut> cuts_on(const xm::Module& m, int ch) {
  std::vector<Cut> out;
  int volume = 0;
  bool sounding = false;
  for (size_t o = 0; o < m.orders.size(); ++o) {
    const xm::Pattern& p = m.patterns[m.orders[o]];
    for (int r = 0; r < p.rows; ++r) {
      const xm::Cell& c = p.cells[size_t(r) * m.channels + size_t(ch)];
      const int delay = c.effect == 0xE && (c.param >> 4) == 0xD ? c.param & 0xF : 0;
      const bool note = c.note && c.note < 97 && c.instrument;
      if (note && sounding && !out.empty()) out.back().row = r;
      for (int tick = 0; tick < m.speed; ++tick) {
        const int before = volume;
        if (note && tick == delay) {
          if (sounding) out.back().cut_volume = volume;
          out.push_back({});
          volume = m.instruments[size_t(c.instrument - 1)].samples[0].volume;
          sounding = true;
        }
        if (tick == delay && c.volume >= 0x10 && c.volume <= 0x50) volume = c.volume - 0x10;
        if (tick == 0 && c.effect == 0xC) volume = c.param;
        if (tick > 0 && c.volume >= 0x60 && c.volume <= 0x6F) volume = std::max(0, volume - (c.volume & 0xF));
        if (tick > 0 && c.effect == 0xA && c.param && !(c.param >> 4)) volume = std::max(0, volume - c.param);
        if (sounding && volume < before && !(note && tick == delay))
          out.back().drops.push_back({before, volume});
      }
    }
  }
  if (!out.empty()) out.pop_back();  // the last note is cut by nothing
  return out;
}

TEST(SongPlayback, ANoteFadesBeforeTheNextOnItsChannelInStepsLibmikmodRamps) {
  // a step libmikmod ramps is more than an eighth of full volume and not to 0; a voice too quiet
  // for one may only step by a volume or two; the new note cuts a voice at a volume or two
  struct Case {
    const char* body;
    int channel;
  };
  const Case cases[] = {
      {"  a: %t c4:4 d4:4 e4:4 c4:4\n", 0},          // held notes
      {"  a: %t c4:2 d4:2+ED3 e4:2 c4:2+ED3\n", 0},  // swung: the note comes three ticks late
      {"  a: %t c4:2v08 d4:2v08 e4:2v08\n", 0},      // too quiet for a ramped step
      {"  b: 'kkkkkkkk\n", 1},                       // a roll: a note and its volume on every row
      {"  a: %t c4 d4 e4 f4 g4 a4\n", 0},            // notes of one row each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const xm::Module m = songc::compile_song(song_with(std::string("section s 16\n") + c.body + "order s\n"));
    const std::vector<Cut> cuts = cuts_on(m, c.channel);
    ASSERT_FALSE(cuts.empty());
    for (const Cut& cut : cuts) {
      SCOPED_TRACE("the note before row " + std::to_string(cut.row));
      EXPECT_LE(cut.cut_volume, 2);
      for (auto [from, to] : cut.drops) {
        EXPECT_TRUE(to > 0 || from <= 2) << "a step to silence from " << from;
        EXPECT_TRUE(from - to >= 9 || from - to <= 2) << from << " to " << to;
      }
    }
  }
}

TEST(SongPlayback, AShortAttackIsInTheSampleNotTheEnvelope) {
  const xm::Instrument ins =
      songc::build_instrument(def("tone", {{"env", "0.005,0,1,0.2"}}), std::bitset<96>().set(48), 50);
  ASSERT_FALSE(ins.volume_envelope.points.empty());
  EXPECT_EQ(ins.volume_envelope.points[0].second, 64) << "sounds from the note's first tick";
  const auto& d = ins.samples.at(0).data;
  EXPECT_LT(std::abs(d[0]), 200) << "but starts from silence";
  int peak = 0;
  for (size_t i = 0; i < std::min<size_t>(d.size(), 400); ++i) peak = std::max(peak, std::abs(int(d[i])));
  EXPECT_GT(peak, 3000) << "and is up within 5 ms";
}

TEST(SongStorage, SamplesKeepTheRateTheirHighsNeedWithTheirLoopsWhole) {
  struct Case {
    songc::InstrumentDef d;
    double root;
    double rate;
  };
  const Case cases[] = {
      {def("tone", {{"wave", "triangle"}, {"cutoff", "300"}}), 92.5, 11025},  // no highs: a quarter
      {def("pad", {{"wave", "saw"}, {"cutoff", "1200"}, {"size", "14"}}), 185, 11025},
      {def("hat", {}), 0, 44100},  // all highs: kept
      {def("kick", {{"click", "0"}}), 0, 11025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.kind);
    const songc::Wave w = songc::keep_for_disk(songc::render(c.d, c.root, 9), false);
    EXPECT_EQ(w.rate, c.rate);
    if (w.looped) {  // the loop still joins without a seam at the lower rate
      float step = 0;
      for (size_t i = w.loop_start + 1; i < w.data.size(); ++i)
        step = std::max(step, std::abs(w.data[i] - w.data[i - 1]));
      EXPECT_LE(std::abs(w.data[w.loop_start] - w.data.back()), step * 1.05f);
      EXPECT_EQ(w.loop_start + w.loop_length, w.data.size());
    } else {
      EXPECT_LT(std::abs(w.data.back()), 0.01);
    }
  }
}

// A one-shot keeps no more than its notes reach of it (the next note on its channel, the song's
// end), unless an effect could reach further; full= keeps an octave at 44.1 kHz in 16 bits.
TEST(SongStorage, SamplesKeepWhatTheSongCanPlayOfThem) {
  struct Case {
    const char* line;
    bool trimmed;
  };
  const Case cases[] = {
      {"%p c4:2 c4:2 c4:2 c4:1 =:1", true},       // 0.24 s each and a release of 0.2, below the root
      {"%p c4:2 c4:2 c4:2 c4:1+900 =:1", false},  // started at an offset: kept whole
      {"%p c4:2 c4:2 c4:2 c4:1+110 =:1", false},  // slid up: kept whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const songc::Song s = song_with(std::string("instrument p pluck len=2 vol=40\nsection s 8\n  a: ") +
                                    c.line + "\norder s\n");
    const xm::Module m = songc::compile_song(s);
    const size_t frames = m.instruments.at(2).samples.at(0).data.size();
    if (c.trimmed)
      EXPECT_LE(frames, size_t(0.3 * 44100));
    else
      EXPECT_GE(frames, size_t(1.5 * 11025));
  }
  const songc::Song s = song_with(
      "instrument h tone wave=saw cutoff=300 loop=0.25 full=4 vol=40\nsection s 8\n  a: %h c3:4 c4:4\norder "
      "s\n");
  const xm::Module m = songc::compile_song(s);
  const xm::Instrument& h = m.instruments.at(2);
  ASSERT_EQ(h.samples.size(), 2u);
  EXPECT_FALSE(h.samples[0].sixteen_bit);
  EXPECT_LT(h.samples[0].loop_length, 11016u) << "octave 3 at a lower rate";
  EXPECT_TRUE(h.samples[1].sixteen_bit);
  EXPECT_EQ(h.samples[1].loop_length, 11016u) << "octave 4 at 44.1 kHz";
  EXPECT_THROW(songc::compile_song(song_with("instrument x tone full=9\nsection s\n  a: %x c4\norder s\n")),
               songc::SongError);
}
