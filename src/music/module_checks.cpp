// The library's player trusts what its loaders read: an envelope's sustain or loop point past its
// last point, a sample loop past its sample's end, or a finetune past the Amiga period table's
// end, makes the tick read outside the instrument, the sample or the table while the song plays,
// and an L effect reads envelope points past the last instrument. Those are clamped or given room
// here, once, at load; a pattern with no rows in the order list is refused (its row counter would
// climb for ever).
#include "music/module_checks.h"

#include <cstddef>
#include <cstring>

#include <mikmod.h>

namespace music {
namespace {

// The envelope flags of the library's instruments: bit 0 on, bit 1 sustain, bit 2 loop.
constexpr UBYTE kEnvelopeOn = 1;
// The player reads the point after the one it has reached, so the last point it may reach is one
// short of the array's end.
constexpr UBYTE kMaxEnvelopePoints = ENVPOINTS - 1;
// The values of an envelope point that change nothing: the XM loader scales volume points to
// 0..256; a pitch envelope's middle is 32.
constexpr SWORD kNeutralVolume = 256, kNeutralPitch = 32;

template <typename T>
void clamp_to(T& value, T high, int& fixes) {
  if (value > high) {
    value = high;
    ++fixes;
  }
}

// `neutral`: the envelope's value that changes nothing (full volume, the middle, no pitch bend).
void check_envelope(UBYTE& flags, UBYTE& points, UBYTE& sustain_begin, UBYTE& sustain_end, UBYTE& loop_begin,
                    UBYTE& loop_end, ENVPT* envelope, SWORD neutral, int& fixes) {
  clamp_to(points, kMaxEnvelopePoints, fixes);
  if (points == 0) {
    // An instrument without this envelope. The player may still start it, with the flags of the
    // instrument the channel played before, and then reads the point before the first: one point
    // that changes nothing.
    if (flags & kEnvelopeOn) ++fixes;
    flags = 0;
    points = 1;
    envelope[0] = {0, neutral};
    sustain_begin = sustain_end = loop_begin = loop_end = 0;
    return;
  }
  const UBYTE last = UBYTE(points - 1);
  clamp_to(sustain_end, last, fixes);
  clamp_to(sustain_begin, sustain_end, fixes);
  clamp_to(loop_end, last, fixes);
  clamp_to(loop_begin, loop_end, fixes);
  // Points in time order: the player moves to the next point when its tick reaches it.
  for (int i = 1; i < points; ++i) {
    if (envelope[i].pos < envelope[i - 1].pos) {
      envelope[i].pos = envelope[i - 1].pos;
      ++fixes;
    }
  }
}

// With the Amiga frequency table (an XM without linear frequencies) the player looks a note's
// period up from the semitone and the sample's finetune (kept as finetune + 128): for a B with
// a finetune of +112 or more it reads the entry after the table's last. Such a finetune is
// brought down to +111, an eighth of a semitone at most.
constexpr ULONG kMaxAmigaFinetuneSpeed = 128 + 111;

void check_sample(SAMPLE& s, bool amiga_periods, int& fixes) {
  if (amiga_periods) clamp_to(s.speed, kMaxAmigaFinetuneSpeed, fixes);
  if (!(s.flags & (SF_LOOP | SF_BIDI))) return;
  clamp_to(s.loopend, s.length, fixes);
  if (s.loopstart >= s.loopend) {  // no loop left within the sample
    s.flags = UWORD(s.flags & ~(SF_LOOP | SF_BIDI));
    s.loopstart = s.loopend = 0;
    ++fixes;
  }
}

// The XM effect L (set envelope position) makes the player index a voice's volume and panning
// envelope points by the effect's parameter, capped by the last point's tick position rather than
// by the number of points: a parameter of up to 255 reads that many points into the instrument,
// past the instruments' array from the last ones. The array is given room behind its last
// instrument for the furthest such read, zeroed (a point at tick 0), so the read stays inside it.
constexpr size_t kFurthestEnvelopeRead = offsetof(INSTRUMENT, panenv) + 256 * sizeof(ENVPT);
constexpr size_t kSpareInstruments = (kFurthestEnvelopeRead + sizeof(INSTRUMENT) - 1) / sizeof(INSTRUMENT);

// True when the array was given its room (or has no instruments); false when out of memory.
bool give_envelope_reads_room(MODULE* m) {
  if (!m->instruments || m->numins <= 0) return true;
  const size_t count = size_t(m->numins);
  auto* roomy = static_cast<INSTRUMENT*>(MikMod_calloc(count + kSpareInstruments, sizeof(INSTRUMENT)));
  if (!roomy) return false;
  std::memcpy(roomy, m->instruments, count * sizeof(INSTRUMENT));
  MikMod_free(m->instruments);
  m->instruments = roomy;
  return true;
}

}  // namespace

std::string check_module(MODULE* m, int& fixes) {
  fixes = 0;
  for (int i = 0; i < m->numpos; ++i) {
    const UWORD pattern = m->positions[i];
    if (pattern < m->numpat && m->pattrows[pattern] == 0)
      return "pattern " + std::to_string(pattern) + " (order " + std::to_string(i) +
             ") has no rows, so the song could never end";
  }
  if (m->instruments) {
    for (int i = 0; i < m->numins; ++i) {
      INSTRUMENT& ins = m->instruments[i];
      check_envelope(ins.volflg, ins.volpts, ins.volsusbeg, ins.volsusend, ins.volbeg, ins.volend, ins.volenv,
                     kNeutralVolume, fixes);
      check_envelope(ins.panflg, ins.panpts, ins.pansusbeg, ins.pansusend, ins.panbeg, ins.panend, ins.panenv,
                     PAN_CENTER, fixes);
      check_envelope(ins.pitflg, ins.pitpts, ins.pitsusbeg, ins.pitsusend, ins.pitbeg, ins.pitend, ins.pitenv,
                     kNeutralPitch, fixes);
    }
  }
  if (!give_envelope_reads_room(m)) return "there is not enough memory for its instruments";
  const bool amiga_periods = (m->flags & UF_XMPERIODS) && !(m->flags & UF_LINEAR);
  if (m->samples)
    for (int i = 0; i < m->numsmp; ++i) check_sample(m->samples[i], amiga_periods, fixes);
  return {};
}

}  // namespace music
