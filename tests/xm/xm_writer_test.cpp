// The XM writer: the bytes of a tiny module laid out field by field, and a table of small
// modules that three independent players (libmikmod, libopenmpt, libxmp) must open alike:
// the same channel count, order count and playing time.
#include <gtest/gtest.h>
#include <mikmod.h>
#include <xmp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <libopenmpt/libopenmpt.hpp>
#include <stdexcept>

#include "test_modules.h"
#include "xm/xm_writer.h"

namespace {

using testmod::cell;

// Folds the bytes from the highest down, so 0x04 0x01 reads as 0x0104. The bounds-checked at()
// makes a field past the end throw instead of reading stray memory.
uint32_t le(const std::vector<uint8_t>& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + size_t(i));
  return v;
}

// A valid module whose settings mostly differ from each other, so a swapped field shows up. The
// layout test reads it as it stands; the others change a copy or need only that it is valid.
xm::Module tiny() {
  xm::Module m;
  m.name = "tiny";
  m.channels = 2;
  m.speed = 3;
  m.tempo = 150;
  m.restart_position = 1;
  m.orders = {0, 1, 0};
  xm::Pattern p0(2, 2);
  p0.at(0, 0, 2) = {49, 1, 0x40, 0x0C, 0x20};  // every field: stored as the plain five bytes
  p0.at(0, 1, 2) = {xm::kNoteOff, 0, 0, 0, 0};
  // Cell (1, 0) is left empty, so the four cells pack to 5 + 2 + 1 + 2 = 10 bytes, the packed size
  // checked in the layout test.
  p0.at(1, 1, 2) = {0, 0, 0, 0, 0x37};  // arpeggio: effect 0 with a parameter
  m.patterns = {p0, xm::Pattern(4, 2)};
  xm::Instrument ins;
  xm::Sample s;
  s.data = {0, 100, -100};
  s.loop = xm::LoopType::forward;
  // The loop ends exactly at the data's end, 1 + 2 = 3 samples; one sample more is what the
  // refusal test uses to break it.
  s.loop_start = 1;
  s.loop_length = 2;
  s.volume = 48;
  s.finetune = -16;
  s.panning = 0x40;
  s.relative_note = -12;
  ins.samples = {s};
  ins.volume_envelope.points = {{0, 64}, {10, 0}};
  ins.volume_envelope.enabled = true;
  ins.volume_envelope.sustain_enabled = true;
  ins.vibrato_depth = 5;
  ins.fadeout = 0x200;
  m.instruments = {ins};
  return m;
}

TEST(XmWriter, LaysOutTheTinyModuleFieldByField) {
  const std::vector<uint8_t> b = xm::write(tiny());
  // 336 bytes of header and orders, 9 + 10 for pattern 0, 9 for pattern 1, 263 + 40 for the
  // instrument and its sample header, 6 of data. The assertion also guards the direct indexing
  // below.
  ASSERT_EQ(b.size(), 673u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 17), "Extended Module: ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[17])), "tiny");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[38]), 14), "quillmar songc");
  // clang-format off
  struct Field { size_t at; int width; uint32_t value; const char* what; };
  // Offsets are absolute, so a change in the size of one part moves every entry after it: pattern
  // 1 begins at 336 + 9 + 10 = 355 and the instrument at 355 + 9 = 364.
  const Field fields[] = {
      {37, 1, 0x1A, "end of name"},    {58, 2, 0x0104, "version"},   {60, 4, 276, "header size"},
      {64, 2, 3, "song length"},       {66, 2, 1, "restart"},        {68, 2, 2, "channels"},
      {70, 2, 2, "patterns"},          {72, 2, 1, "instruments"},    {74, 2, 1, "linear flag"},
      {76, 2, 3, "speed"},             {78, 2, 150, "tempo"},        {80, 1, 0, "order 0"},
      {81, 1, 1, "order 1"},           {82, 1, 0, "order 2"},        {83, 1, 0, "unused order"},
      // pattern 0: header, then its cells packed
      {336, 4, 9, "pattern header size"}, {340, 1, 0, "packing"}, {341, 2, 2, "rows"},
      {343, 2, 10, "packed size"},
      {345, 1, 49, "plain note"}, {346, 1, 1, "plain instrument"}, {347, 1, 0x40, "plain volume"},
      {348, 1, 0x0C, "plain effect"}, {349, 1, 0x20, "plain param"},
      {350, 1, 0x81, "key off flags"}, {351, 1, 97, "key off"},
      {352, 1, 0x80, "empty cell"}, {353, 1, 0x90, "param only flags"}, {354, 1, 0x37, "param"},
      // pattern 1 is empty: no data at all
      {355, 4, 9, "empty pattern header"}, {360, 2, 4, "empty pattern rows"}, {362, 2, 0, "empty size"},
      // the instrument
      {364, 4, 263, "instrument header size"}, {391, 2, 1, "samples"}, {393, 4, 40, "sample header size"},
      {493, 2, 0, "env x0"}, {495, 2, 64, "env y0"}, {497, 2, 10, "env x1"}, {499, 2, 0, "env y1"},
      {589, 1, 2, "volume points"}, {590, 1, 0, "panning points"}, {597, 1, 3, "volume type on+sustain"},
      {601, 1, 5, "vibrato depth"}, {603, 2, 0x200, "fadeout"},
      // its sample header: lengths in bytes
      {627, 4, 6, "length"}, {631, 4, 2, "loop start"}, {635, 4, 4, "loop length"},
      {639, 1, 48, "volume"}, {640, 1, 0xF0, "finetune"}, {641, 1, 0x11, "16-bit forward loop"},
      {642, 1, 0x40, "panning"}, {643, 1, 0xF4, "relative note"},
      // delta-coded data: 0, +100, -200
      {667, 2, 0, "delta 0"}, {669, 2, 100, "delta 1"}, {671, 2, 0xFF38, "delta 2"},
  };
  // clang-format on
  for (const Field& f : fields) EXPECT_EQ(le(b, f.at, f.width), f.value) << f.what << " at " << f.at;
}

TEST(XmWriter, EightBitSamplesKeepTheHighByteAndWrapTheirDeltas) {
  xm::Module m = tiny();
  xm::Sample& s = m.instruments[0].samples[0];
  s.sixteen_bit = false;
  // The low bytes are zero, so the high bytes alone carry the values. The step from 127 to -128 is
  // -255, which does not fit a signed byte and must be kept modulo 256.
  s.data = {0x0100, 0x7F00, -0x8000};  // bytes 1, 127, -128
  s.loop = xm::LoopType::ping_pong;
  const std::vector<uint8_t> b = xm::write(m);
  // Three bytes fewer than the 16-bit module: the data takes one byte a sample, and nothing before
  // it changes size.
  ASSERT_EQ(b.size(), 670u);
  EXPECT_EQ(le(b, 627, 4), 3u);  // length in bytes
  EXPECT_EQ(le(b, 631, 4), 1u);  // loop start in bytes
  EXPECT_EQ(le(b, 635, 4), 2u);
  EXPECT_EQ(b[641], 0x02);  // ping-pong, 8-bit
  EXPECT_EQ(b[667], 1);
  EXPECT_EQ(b[668], 126);
  EXPECT_EQ(b[669], 1);  // -128 - 127 wraps to 1
}

// Each case breaks one thing in a valid module and looks for its reason inside the exception's
// message, so rewording a message in the writer can fail this test.
TEST(XmWriter, RefusesWhatDoesNotFitWithAReason) {
  struct Case {
    const char* reason;
    std::function<void(xm::Module&)> spoil;
  };
  // Some cases break a second rule as well, so the order of the writer's checks matters. Three
  // channels no longer match the cells of the patterns, and the points added by resize(13) all sit
  // at tick 0, yet the channel count and the limit of 12 must be what is reported.
  const Case cases[] = {
      {"longer than 20", [](xm::Module& m) { m.name = std::string(21, 'x'); }},
      {"channel count", [](xm::Module& m) { m.channels = 3; }},
      {"pattern 5", [](xm::Module& m) { m.orders.push_back(5); }},
      {"rows x channels", [](xm::Module& m) { m.patterns[0].cells.pop_back(); }},
      {"instrument 2", [](xm::Module& m) { m.patterns[0].cells[1].instrument = 2; }},
      {"12 fit", [](xm::Module& m) { m.instruments[0].volume_envelope.points.resize(13); }},
      {"does not come after", [](xm::Module& m) { m.instruments[0].volume_envelope.points[1].first = 0; }},
      {"loop runs past", [](xm::Module& m) { m.instruments[0].samples[0].loop_length = 3; }},
      {"tempo", [](xm::Module& m) { m.tempo = 20; }},
      {"restart", [](xm::Module& m) { m.restart_position = 3; }},
  };
  for (const Case& c : cases) {
    // A fresh module for each case keeps one case's damage out of the next.
    xm::Module m = tiny();
    c.spoil(m);
    try {
      xm::write(m);
      // Not fatal, so the remaining cases still run after one is wrongly accepted.
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(XmWriter, WriteFileNamesTheFileItCannotCreate) {
  try {
    // The module itself is valid, so the failure has to come from creating the file; that is why a
    // runtime_error is expected here and not the invalid_argument of the refusals.
    xm::write_file(tiny(), "/nonexistent-dir/song.xm");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/song.xm"), std::string::npos);
  }
}

// --- three players --------------------------------------------------------------------------

struct Played {
  // The zeros are what a player returns when it cannot load the module, so the comparisons fail
  // too, next to the load error.
  int channels = 0;
  int orders = 0;
  double seconds = 0;
  long rows = 0;  // rows played (libmikmod only)
};

// The library is set up once per process, by whichever test gets here first, and the stored result
// is checked on every call. The function returns void because ASSERT_TRUE requires it.
void init_mikmod() {
  static bool done = [] {
    // Driver and loader must be registered before MikMod_Init. The only driver is the one without
    // sound output, so the tests need no audio device.
    MikMod_RegisterDriver(&drv_nos);
    MikMod_RegisterLoader(&load_xm);
    md_device = 0;
    md_mode = DMODE_16BITS | DMODE_STEREO | DMODE_SOFT_MUSIC;
    return MikMod_Init("") == 0;
  }();
  ASSERT_TRUE(done) << MikMod_strerror(MikMod_errno);
}

// Loads with libmikmod and runs its tick by hand: the time of each tick is 2.5 / tempo seconds
// at the tempo that tick leaves; the tick that finds the song over adds nothing.
Played play_mikmod(const std::vector<uint8_t>& bytes) {
  Played r;
  init_mikmod();
  // Up to 64 voices; the last argument, 0, tells the loader not to look for hidden patterns after
  // the song's end.
  MODULE* mod = Player_LoadMem(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), 64, 0);
  if (!mod) {
    ADD_FAILURE() << "libmikmod: " << MikMod_strerror(MikMod_errno);
    return r;
  }
  r.channels = mod->numchn;
  r.orders = mod->numpos;
  // With looping and wrapping off the position runs up to numpos at the end of the song, which is
  // the condition the tick loop waits for.
  mod->loop = 0;
  mod->wrap = 0;
  // Registering a player returns the one it replaces. Putting in null for a moment is how the
  // library's own tick function is fetched, and the next call puts it back.
  MikMod_player_t tick = MikMod_RegisterPlayer(nullptr);
  MikMod_RegisterPlayer(tick);
  Player_Start(mod);
  // No real position is -1, so the first tick counts as a new row.
  int last_pos = -1, last_row = -1;
  // The limit stops a song that never ends from hanging the test; a million ticks at tempo 125 are
  // 20000 seconds of song.
  for (long guard = 0; guard < 1000000 && mod->sngpos < mod->numpos; ++guard) {
    tick();
    if (mod->sngpos >= mod->numpos) break;
    r.seconds += 2.5 / mod->bpm;
    // A row counts when the position or row differs from the tick before, so a row held by a
    // pattern delay counts once however long it lasts.
    if (mod->sngpos != last_pos || mod->patpos != last_row) ++r.rows;
    last_pos = mod->sngpos;
    last_row = mod->patpos;
  }
  Player_Stop();
  Player_Free(mod);
  return r;
}

// The duration is worked out by the library without rendering. A module it cannot open makes the
// constructor throw, which fails the test as an exception and not as zeros.
Played play_openmpt(const std::vector<uint8_t>& bytes) {
  openmpt::module mod(bytes);
  return {mod.get_num_channels(), mod.get_num_orders(), mod.get_duration_seconds(), 0};
}

Played play_xmp(const std::vector<uint8_t>& bytes) {
  Played r;
  xmp_context ctx = xmp_create_context();
  if (xmp_load_module_from_memory(ctx, bytes.data(), long(bytes.size())) != 0) {
    ADD_FAILURE() << "libxmp refused the module";
    xmp_free_context(ctx);
    return r;
  }
  xmp_module_info mi;
  xmp_get_module_info(ctx, &mi);
  r.channels = mi.mod->chn;
  r.orders = mi.mod->len;
  // Sequence 0 is the one that starts at the first order; its duration is in milliseconds.
  r.seconds = mi.seq_data[0].duration / 1000.0;
  xmp_release_module(ctx);
  xmp_free_context(ctx);
  return r;
}

struct Song {
  const char* what;
  std::function<xm::Module()> make;
  double seconds;  // at 2.5 / tempo seconds a tick
  // Rows as play_mikmod counts them, which can be fewer than the rows that sound: the jump song
  // lasts 30 rows and expects 29.
  long rows;
};

// Three instruments of one sample each: 16-bit looped forward, 8-bit ping-pong and 16-bit without
// a loop. The read-back test relies on this order and on these values.
xm::Module with_samples_of_every_kind() {
  xm::Module m = testmod::song(2);
  xm::Instrument pp;  // 8-bit ping-pong with envelopes, vibrato and fadeout
  pp.name = "ping-pong";
  xm::Sample s = testmod::sine_sample(32);
  s.sixteen_bit = false;
  s.loop = xm::LoopType::ping_pong;
  // The loop covers samples 10 to 39 of 128, so its end reads back as 10 + 30 = 40, well short of
  // the data's end.
  s.loop_start = 10;
  s.loop_length = 30;
  s.relative_note = 12;
  s.finetune = -20;
  pp.samples = {s};
  pp.volume_envelope = {{{0, 64}, {8, 32}, {20, 48}}, true, true, true, 1, 1, 2};
  pp.panning_envelope = {{{0, 0}, {16, 64}}, true, false, false, 0, 0, 0};
  pp.vibrato_type = 1;
  pp.vibrato_depth = 4;
  pp.vibrato_rate = 8;
  pp.fadeout = 0x400;
  xm::Instrument plain;  // 16-bit, no loop
  plain.name = "one shot";
  xm::Sample o = testmod::sine_sample(16);
  o.loop = xm::LoopType::none;
  // Grows the 64 samples to 100 with zeros. The loop length of 64 set by sine_sample stays in the
  // struct, so only the loop type says that there is no loop.
  o.data.resize(100);
  plain.samples = {o};
  m.instruments.push_back(pp);
  m.instruments.push_back(plain);
  // Cells number instruments from 1, so 2 and 3 are the two pushed just above.
  cell(m, 0, 4, 1) = {61, 2, 0x30, 0, 0};
  cell(m, 1, 2, 2) = {37, 3, 0, 0, 0};
  return m;
}

// Seconds are rows x ticks per row x 2.5 / tempo. At speed 6 and tempo 125 a row lasts 6 x 0.02 =
// 0.12 s, so 32 rows take 3.84 s.
const Song kSongs[] = {
    {"two patterns", [] { return testmod::song(2); }, 32 * 6 * 0.02, 32},
    {"speed then tempo commands",
     [] {
       xm::Module m = testmod::song(2);
       // Effect 0x0F sets the speed for parameters below 0x20 and the tempo from there on. Both
       // carry over into the second pattern, hence 8 + 16 = 24 rows at the last setting.
       cell(m, 0, 4, 1) = {0, 0, 0, 0x0F, 0x03};  // speed 3 from row 4
       cell(m, 0, 8, 1) = {0, 0, 0, 0x0F, 250};   // tempo 250 from row 8
       return m;
     },
     4 * 6 * 0.02 + 4 * 3 * 0.02 + 24 * 3 * 0.01, 32},
    {"pattern break and position jump",
     [] {
       xm::Module m = testmod::song(4);
       // Heard are rows 0 to 7 of entry 0, rows 4 to 9 of entry 1 and all 16 of entry 3.
       cell(m, 0, 7, 1) = {0, 0, 0, 0x0D, 0x04};  // to row 4 of the next entry
       cell(m, 1, 9, 1) = {0, 0, 0, 0x0B, 0x03};  // over entry 2
       return m;
     },
     // libmikmod takes the jump target at the first tick of the jump's row: the position
     // reads 3, row 0 while row 9 of entry 1 still plays, so one row fewer is seen
     (8 + 6 + 16) * 0.12, 29},
    {"an empty pattern in the middle",
     [] {
       xm::Module m = testmod::song(3);
       // Written with no cell data at all, yet its 32 rows must still take their time: 16 + 32 +
       // 16 = 64.
       m.patterns[1] = xm::Pattern(32, m.channels);
       return m;
     },
     64 * 0.12, 64},
    {"pattern delay",
     [] {
       xm::Module m = testmod::song(1);
       // Row 3 lasts three rows' time, giving 15 + 3 = 18 for the duration, while the row count
       // stays 16.
       cell(m, 0, 3, 1) = {0, 0, 0, 0x0E, 0xE2};  // row 3 held for two rows more
       return m;
     },
     18 * 0.12, 16},
    {"one row and 256 rows",
     [] {
       xm::Module m = testmod::song(2);
       m.patterns[0] = xm::Pattern(1, m.channels);
       m.patterns[0].at(0, 0, m.channels) = {49, 1, 0, 0, 0};
       m.patterns[1] = xm::Pattern(256, m.channels);
       // The very last cell of the longest pattern, so cells lost at the end of the packed data
       // would matter.
       m.patterns[1].at(255, 3, m.channels) = {50, 1, 0x20, 0x0A, 0x0F};
       return m;
     },
     257 * 0.12, 257},
    {"samples of every kind", with_samples_of_every_kind, 32 * 0.12, 32},
    {"32 channels at tempo 32",
     [] {
       xm::Module m = testmod::song(1, 8, 32);
       m.tempo = 32;
       m.speed = 1;
       // A note in the last of the 32 channels, so the packed row is used over its full width.
       cell(m, 0, 3, 31) = {49, 1, 0, 0, 0};
       return m;
     },
     8 * 2.5 / 32, 8},
};

TEST(XmWriter, EveryPlayerOpensTheModulesAlike) {
  for (const Song& song : kSongs) {
    SCOPED_TRACE(song.what);
    const xm::Module m = song.make();
    const std::vector<uint8_t> bytes = xm::write(m);
    // The order must match names below, and libmikmod must stay first because the row count is
    // taken from players[0].
    const Played players[] = {play_mikmod(bytes), play_openmpt(bytes), play_xmp(bytes)};
    const char* names[] = {"libmikmod", "libopenmpt", "libxmp"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(players[i].channels, m.channels) << names[i];
      EXPECT_EQ(players[i].orders, int(m.orders.size())) << names[i];
      // The margin leaves room for libxmp's whole milliseconds and for rounding in the summed
      // ticks.
      EXPECT_NEAR(players[i].seconds, song.seconds, 0.002) << names[i];
    }
    EXPECT_EQ(players[0].rows, song.rows);
  }
}

// The sample fields as two loaders read them back: lengths and loops in samples, loop kinds,
// the data itself, relative note, finetune, envelopes and fadeout.
TEST(XmWriter, SamplesAndInstrumentsReadBackAsWritten) {
  const xm::Module m = with_samples_of_every_kind();
  const std::vector<uint8_t> bytes = xm::write(m);

  init_mikmod();
  MODULE* mod = Player_LoadMem(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), 64, 0);
  ASSERT_NE(mod, nullptr) << MikMod_strerror(MikMod_errno);
  ASSERT_EQ(mod->numsmp, 3);
  struct Loop {
    uint32_t length, start, end;
    bool loop, bidi;
  };
  // Ends are start plus length, in samples and not bytes: 64 * 4 = 256 for the sine, 10 + 30 = 40
  // for the ping-pong.
  const Loop want[] = {{256, 0, 256, true, false}, {128, 10, 40, true, true}, {100, 0, 0, false, false}};
  for (int i = 0; i < 3; ++i) {
    const SAMPLE& s = mod->samples[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.length, want[i].length);
    EXPECT_EQ(bool(s.flags & SF_LOOP), want[i].loop);
    EXPECT_EQ(bool(s.flags & SF_BIDI), want[i].bidi);
    // Without a loop the loader's loop points carry no meaning, so they are not compared.
    if (want[i].loop) {
      EXPECT_EQ(s.loopstart, want[i].start);
      EXPECT_EQ(s.loopend, want[i].end);
    }
  }
  EXPECT_EQ(mod->instruments[1].volfade, 0x400);
  EXPECT_EQ(mod->instruments[1].volpts, 3);
  Player_Free(mod);

  xmp_context ctx = xmp_create_context();
  ASSERT_EQ(xmp_load_module_from_memory(ctx, bytes.data(), long(bytes.size())), 0);
  xmp_module_info mi;
  xmp_get_module_info(ctx, &mi);
  // Refers to memory owned by the context, as do the sample pointers taken from it, so the module
  // may be released only after the last check.
  const xmp_module& x = *mi.mod;
  ASSERT_EQ(x.ins, 3);
  ASSERT_EQ(x.smp, 3);
  const xm::Sample& pp = m.instruments[1].samples[0];
  // The instrument's first sub-instrument holds the index of its sample.
  const xmp_sample& xs = x.xxs[x.xxi[1].sub[0].sid];
  EXPECT_EQ(xs.len, int(pp.data.size()));
  EXPECT_EQ(xs.lps, 10);
  EXPECT_EQ(xs.lpe, 40);
  EXPECT_TRUE(xs.flg & XMP_SAMPLE_LOOP_BIDIR);
  EXPECT_FALSE(xs.flg & XMP_SAMPLE_16BIT);
  for (size_t i = 0; i < 40; ++i)  // up to the loop end: past it libxmp unrolls the loop
    ASSERT_EQ(int8_t(xs.data[i]), int8_t(pp.data[i] >> 8)) << "8-bit sample byte " << i;
  const xm::Sample& sine = m.instruments[0].samples[0];
  const xmp_sample& x16 = x.xxs[x.xxi[0].sub[0].sid];
  EXPECT_TRUE(x16.flg & XMP_SAMPLE_16BIT);
  const int16_t* d16 = reinterpret_cast<const int16_t*>(x16.data);
  for (size_t i = 0; i < sine.data.size(); ++i) ASSERT_EQ(d16[i], sine.data[i]) << "16-bit sample " << i;
  EXPECT_EQ(x.xxi[1].sub[0].xpo, 12);
  EXPECT_EQ(x.xxi[1].sub[0].fin, -20);
  EXPECT_EQ(x.xxi[1].aei.npt, 3);
  // Points lie flat as tick, value pairs, so point n is at 2n and 2n + 1.
  EXPECT_EQ(x.xxi[1].aei.data[2], 8);  // second point: tick 8, value 32
  EXPECT_EQ(x.xxi[1].aei.data[3], 32);
  EXPECT_EQ(x.xxi[1].pei.npt, 2);
  EXPECT_EQ(x.xxi[1].sub[0].vde, 4 * 4);  // libxmp keeps the depth in quarter steps
  xmp_release_module(ctx);
  xmp_free_context(ctx);
}

}  // namespace
