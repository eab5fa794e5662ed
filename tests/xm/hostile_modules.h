#pragma once
// Modules a hostile listener could drop into the disk, made with the XM writer (and, where the
// writer refuses what they hold, patched after writing): the constructs the module library plays
// for ever with looping off, and instruments whose fields point past what they hold.
#include <cstdint>
#include <string>
#include <vector>

#include "test_modules.h"

namespace hostile {

using Bytes = std::vector<uint8_t>;

// Three orders of 16 rows, 4 channels, fast (tempo 255, speed 2) so that a guard that counts
// ticks or loops has its answer within seconds of play.
inline xm::Module base() {
  xm::Module m = testmod::song(3, 16, 4);
  m.tempo = 255;
  m.speed = 2;
  return m;
}

inline void effect(xm::Module& m, int pattern, int row, int channel, uint8_t fx, uint8_t param) {
  xm::Cell& c = testmod::cell(m, pattern, row, channel);
  c.effect = fx;
  c.param = param;
}

constexpr uint8_t kJump = 0xB, kBreak = 0xD, kExtended = 0xE;

struct Construct {
  const char* name;
  Bytes bytes;
  bool refused_at_load;  // the module never plays: no song can come of it
};

inline uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

constexpr size_t kFirstPatternAt = 336;  // after the header and its 256-entry order table

// Where pattern `p` of a written module begins.
inline size_t pattern_at(const Bytes& b, int p) {
  size_t at = kFirstPatternAt;
  for (int i = 0; i < p; ++i) at += le32(b, at) + le16(b, at + 7);
  return at;
}
// Where the first instrument begins.
inline size_t instrument_at(const Bytes& b) { return pattern_at(b, le16(b, 70)); }

// The constructs that never end with looping off. Each would keep a song (and the intro) going
// for good; the last cannot even be played to its end, since its row counter climbs for ever.
inline std::vector<Construct> never_ending() {
  std::vector<Construct> v;
  {  // a pattern break beside a backward jump: the break makes the library take the jump
    xm::Module m = base();
    effect(m, 1, 4, 1, kBreak, 0x01);
    effect(m, 1, 4, 2, kJump, 0x00);
    v.push_back({"BreakBesideBackwardJump", xm::write(m), false});
  }
  {  // a loop start beside a backward jump: the loop start sets the break row
    xm::Module m = base();
    effect(m, 2, 4, 1, kExtended, 0x60);
    effect(m, 2, 4, 2, kJump, 0x01);
    v.push_back({"LoopStartBesideBackwardJump", xm::write(m), false});
  }
  {  // a pattern loop whose last row is delayed: every repeat of the row re-arms the loop
    xm::Module m = base();
    effect(m, 1, 2, 1, kExtended, 0x60);
    effect(m, 1, 5, 1, kExtended, 0x6F);
    effect(m, 1, 5, 2, kExtended, 0xEF);
    v.push_back({"LoopReArmedByPatternDelay", xm::write(m), false});
  }
  {  // the same on one row: the position and the row never change again
    xm::Module m = base();
    effect(m, 1, 5, 1, kExtended, 0x60);
    effect(m, 1, 5, 2, kExtended, 0x6F);
    effect(m, 1, 5, 3, kExtended, 0xEF);
    v.push_back({"LoopOnOneDelayedRow", xm::write(m), false});
  }
  {  // a pattern of no rows in the order list (written empty, then its row count set to 0)
    xm::Module m = base();
    m.patterns[1] = xm::Pattern(16, m.channels);
    Bytes b = xm::write(m);
    const size_t rows_at = pattern_at(b, 1) + 5;
    b[rows_at] = b[rows_at + 1] = 0;
    v.push_back({"PatternWithNoRows", b, true});
  }
  return v;
}

// A fair module: on one position a loop of 15 repeats over the whole pattern with another of 15
// repeats inside it (255 jumps back), and the song ends by itself.
inline Bytes nested_loops() {
  xm::Module m = base();
  effect(m, 1, 0, 1, kExtended, 0x60);
  effect(m, 1, 15, 1, kExtended, 0x6F);
  effect(m, 1, 4, 2, kExtended, 0x60);
  effect(m, 1, 7, 2, kExtended, 0x6F);
  return xm::write(m);
}

// A fair module with loops inside a loop: one 16-row pattern, a loop of 15 repeats over the whole
// of it on one channel, and inside it two loops of 15 repeats on two others. It jumps back
// 15 + 16 * 2 * 15 = 495 times and ends by itself.
inline Bytes loops_around_loops() {
  xm::Module m = testmod::song(1, 16, 4);
  m.tempo = 255;
  m.speed = 1;
  effect(m, 0, 0, 1, kExtended, 0x60);
  effect(m, 0, 15, 1, kExtended, 0x6F);
  effect(m, 0, 2, 2, kExtended, 0x60);
  effect(m, 0, 5, 2, kExtended, 0x6F);
  effect(m, 0, 9, 3, kExtended, 0x60);
  effect(m, 0, 12, 3, kExtended, 0x6F);
  return xm::write(m);
}

// Byte offsets inside an instrument with samples, from its start (the writer's layout).
constexpr size_t kVolumePointsAt = 225, kVolumeSustainAt = 227, kVolumeLoopStartAt = 228,
                 kVolumeLoopEndAt = 229, kPanSustainAt = 230, kFirstSampleHeaderAt = 263;

// One instrument with a 12-point volume envelope (sustain and loop on) and a held note: then its
// sustain point set to 200, its loop to points 40..90, its panning sustain to 99 and its sample's
// loop past the sample's end.
inline Bytes envelope_points_past_the_end() {
  xm::Module m = base();
  m.speed = 6;
  m.tempo = 125;
  xm::Envelope& e = m.instruments[0].volume_envelope;
  for (uint16_t i = 0; i < 12; ++i) e.points.push_back({uint16_t(i * 4), uint16_t(64 - i * 4)});
  e.enabled = e.sustain_enabled = e.loop_enabled = true;
  e.sustain_point = 11;
  e.loop_start = 2;
  e.loop_end = 11;
  m.instruments[0].panning_envelope = e;
  Bytes b = xm::write(m);
  const size_t ins = instrument_at(b);
  b[ins + kVolumeSustainAt] = 200;
  b[ins + kVolumeLoopStartAt] = 40;
  b[ins + kVolumeLoopEndAt] = 90;
  b[ins + kPanSustainAt] = 99;
  const size_t sample = ins + kFirstSampleHeaderAt;  // length, loop start, loop length (bytes)
  const uint32_t length = le32(b, sample);
  const uint32_t loop_start = length - 8, loop_length = length * 4;
  for (size_t i = 0; i < 4; ++i) {
    b[sample + 4 + i] = uint8_t(loop_start >> (8 * i));
    b[sample + 8 + i] = uint8_t(loop_length >> (8 * i));
  }
  return b;
}

}  // namespace hostile
