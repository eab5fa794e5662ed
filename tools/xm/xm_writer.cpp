// FastTracker 2 XM, version 0104h, as FT2 itself lays it out: a 336-byte header (60 bytes of
// signature and names, then a 276-byte block that ends with the 256-entry order table), the
// patterns with their packed cells, then each instrument followed by its sample headers and
// its delta-coded sample data.
#include "xm/xm_writer.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace xm {
namespace {

// Turns a module held in memory into a complete XM byte image, which can then be saved to disk.
// write runs check over the whole module before it emits anything, so the writers below can narrow
// integers and fill fixed-width fields without testing most limits again. They all append to one
// Out buffer, so the order of the calls is the file layout. The one value filled in late is a
// pattern's packed size, patched once its cells are written. write_file has the full image ready
// before it opens the file.
constexpr uint16_t kVersion = 0x0104;
constexpr uint32_t kHeaderSize = 276;  // from offset 60 to the end of the order table
// Counts the header's own fields: 4 for this length, 1 packing type, 2 rows and 2 packed size.
constexpr uint32_t kPatternHeaderSize = 9;
constexpr uint32_t kInstrumentHeaderSize = 263;  // with samples: through the reserved bytes
// 4 length, 22 name, 1 type and 2 sample count. An instrument without samples ends there, so
// write_instrument must return right after the count.
constexpr uint32_t kEmptyInstrumentHeaderSize = 29;
constexpr uint32_t kSampleHeaderSize = 40;
constexpr size_t kMaxEnvelopePoints = 12;
constexpr size_t kMaxSamplesPerInstrument = 16;

// Bits of a packed cell's leading byte: which of the five fields follow.
constexpr uint8_t kPacked = 0x80, kHasNote = 0x01, kHasInstrument = 0x02, kHasVolume = 0x04,
                  kHasEffect = 0x08, kHasParam = 0x10;

// Sample type byte: loop kind in bits 0-1, 16-bit data in bit 4.
constexpr uint8_t kSixteenBit = 0x10;

class Out {
 public:
  std::vector<uint8_t> bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  // Low byte first, whatever the host's byte order: 0x0104 goes out as 04 01. u32 builds on this
  // and sends its low half first.
  void u16(uint16_t v) {
    u8(uint8_t(v));
    u8(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  void text(const std::string& s, size_t width) {  // zero-padded, never terminated past width
    for (size_t i = 0; i < width; ++i) u8(i < s.size() ? uint8_t(s[i]) : 0);
  }
  // Overwrites two bytes that already exist, so the caller must have reserved them with u16
  // beforehand; the buffer does not grow.
  void put16_at(size_t at, uint16_t v) {
    bytes[at] = uint8_t(v);
    bytes[at + 1] = uint8_t(v >> 8);
  }
};

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("XM module: " + what); }

// Out::text would silently cut a long string, so it is refused here instead. The length is counted
// in bytes, and a string of exactly width bytes passes and fills its field.
void check_text(const std::string& s, size_t width, const std::string& what) {
  if (s.size() > width) fail(what + " \"" + s + "\" is longer than " + std::to_string(width) + " characters");
}

// Point limits hold even for a disabled envelope, because its points are written all the same.
// Sustain and loop indices are tested only when their flag is on.
void check_envelope(const Envelope& e, const std::string& what) {
  if (e.points.size() > kMaxEnvelopePoints)
    fail(what + " has " + std::to_string(e.points.size()) + " points, at most 12 fit");
  if (e.enabled && e.points.empty()) fail(what + " is enabled but has no points");
  for (size_t i = 0; i < e.points.size(); ++i) {
    if (e.points[i].second > 64) fail(what + " point " + std::to_string(i) + " has a value above 64");
    // Ticks must strictly rise: 0, 10, 10 fails at point 2.
    if (i > 0 && e.points[i].first <= e.points[i - 1].first)
      fail(what + " point " + std::to_string(i) + " does not come after the one before it");
  }
  const size_t n = e.points.size();
  // With no points n is 0, so any sustain point fails here, and an enabled loop fails below in the
  // same way.
  if (e.sustain_enabled && e.sustain_point >= n) fail(what + " sustain point lies past its last point");
  if (e.loop_enabled && (e.loop_start > e.loop_end || e.loop_end >= n))
    fail(what + " loop does not lie within its points");
}

void check(const Module& m) {
  check_text(m.name, 20, "module name");
  check_text(m.tracker, 20, "tracker name");
  if (m.channels < 2 || m.channels > 32 || m.channels % 2 != 0)
    fail("channel count " + std::to_string(m.channels) + " is not an even number from 2 to 32");
  if (m.speed < 1 || m.speed > 31) fail("speed " + std::to_string(m.speed) + " is not from 1 to 31");
  if (m.tempo < 32 || m.tempo > 255) fail("tempo " + std::to_string(m.tempo) + " is not from 32 to 255");
  if (m.orders.empty() || m.orders.size() > 256) fail("the order list needs 1 to 256 entries");
  if (m.restart_position >= m.orders.size()) fail("restart position lies past the order list");
  if (m.patterns.empty() || m.patterns.size() > 256) fail("a module needs 1 to 256 patterns");
  for (size_t i = 0; i < m.orders.size(); ++i)
    if (m.orders[i] >= m.patterns.size())
      fail("order " + std::to_string(i) + " names pattern " + std::to_string(m.orders[i]) +
           ", which does not exist");
  if (m.instruments.size() > 128) fail("a module holds at most 128 instruments");
  for (size_t p = 0; p < m.patterns.size(); ++p) {
    const Pattern& pat = m.patterns[p];
    const std::string where = "pattern " + std::to_string(p);
    if (pat.rows < 1 || pat.rows > 256) fail(where + " needs 1 to 256 rows");
    // The cells carry no row or channel number in the file; a reader places them by count alone,
    // so a missing or extra cell would shift all that follow.
    if (pat.cells.size() != size_t(pat.rows) * m.channels)
      fail(where + " holds " + std::to_string(pat.cells.size()) + " cells, not rows x channels");
    for (const Cell& c : pat.cells) {
      if (c.note > kNoteOff) fail(where + " has a note above key off (97)");
      // Cell instruments count from 1, with 0 for none, so a number equal to the instrument count
      // is still valid.
      if (c.instrument > m.instruments.size())
        fail(where + " names instrument " + std::to_string(c.instrument) + ", which does not exist");
      if (c.effect > 0x23) fail(where + " has an effect above 23h");
    }
  }
  for (size_t i = 0; i < m.instruments.size(); ++i) {
    const Instrument& ins = m.instruments[i];
    const std::string where = "instrument " + std::to_string(i + 1);
    check_text(ins.name, 22, where + " name");
    if (ins.samples.size() > kMaxSamplesPerInstrument) fail(where + " has more than 16 samples");
    // The map is ignored when there are no samples, since write_instrument leaves it out then.
    // With one sample, the default map of zeros passes.
    for (uint8_t s : ins.note_to_sample)
      if (!ins.samples.empty() && s >= ins.samples.size())
        fail(where + " maps a note to a sample it does not have");
    check_envelope(ins.volume_envelope, where + " volume envelope");
    check_envelope(ins.panning_envelope, where + " panning envelope");
    if (ins.fadeout > 0xFFF) fail(where + " fadeout is above 0FFFh");
    for (size_t s = 0; s < ins.samples.size(); ++s) {
      const Sample& smp = ins.samples[s];
      const std::string sw = where + " sample " + std::to_string(s);
      check_text(smp.name, 22, sw + " name");
      if (smp.volume > 64) fail(sw + " volume is above 64");
      if (smp.loop != LoopType::none) {
        if (smp.loop_length == 0) fail(sw + " has a loop of no length");
        // The sum is widened to 64 bits so that a large start plus length cannot wrap round to a
        // small number and pass.
        if (uint64_t(smp.loop_start) + smp.loop_length > smp.data.size())
          fail(sw + " loop runs past its data");
      }
    }
  }
}

// Always fills 12 slots of 4 bytes, 48 in all, with zeros after the last point. The real count is
// stored separately in the instrument header.
void write_envelope_points(Out& o, const Envelope& e) {
  for (size_t i = 0; i < kMaxEnvelopePoints; ++i) {
    o.u16(i < e.points.size() ? e.points[i].first : 0);
    o.u16(i < e.points.size() ? e.points[i].second : 0);
  }
}

uint8_t envelope_type(const Envelope& e) {
  return uint8_t((e.enabled ? 1 : 0) | (e.sustain_enabled ? 2 : 0) | (e.loop_enabled ? 4 : 0));
}

void write_pattern(Out& o, const Pattern& p) {
  o.u32(kPatternHeaderSize);
  o.u8(0);  // packing type
  o.u16(p.rows);
  // The packed size is unknown until the cells are written, so its place is remembered and a zero
  // put there. That zero stays as the final size for an empty pattern.
  const size_t size_at = o.bytes.size();
  o.u16(0);
  bool any = false;
  for (const Cell& c : p.cells) any |= !(c == Cell{});
  if (!any) return;  // an empty pattern stores no data at all
  const size_t start = o.bytes.size();
  for (const Cell& c : p.cells) {
    // Zero fields are dropped and their flag bits left clear. Note 49 with instrument 1 becomes 83
    // 31 01, and an empty cell in a non-empty pattern still takes one byte, 80. The parameter has
    // its own flag, so effect 0 with a nonzero parameter survives.
    uint8_t flags = kPacked;
    if (c.note) flags |= kHasNote;
    if (c.instrument) flags |= kHasInstrument;
    if (c.volume) flags |= kHasVolume;
    if (c.effect) flags |= kHasEffect;
    if (c.param) flags |= kHasParam;
    // The plain form has no leading flag byte. A reader can tell it apart because check keeps
    // notes at 97 or below, so the top bit of the first byte is clear.
    if (flags == 0x9F) {  // every field present: the plain five bytes are shorter
      o.u8(c.note);
      o.u8(c.instrument);
      o.u8(c.volume);
      o.u8(c.effect);
      o.u8(c.param);
      continue;
    }
    o.u8(flags);
    if (c.note) o.u8(c.note);
    if (c.instrument) o.u8(c.instrument);
    if (c.volume) o.u8(c.volume);
    if (c.effect) o.u8(c.effect);
    if (c.param) o.u8(c.param);
  }
  const size_t packed = o.bytes.size() - start;
  if (packed > 0xFFFF) throw std::invalid_argument("XM module: a pattern packs to more than 65535 bytes");
  o.put16_at(size_at, uint16_t(packed));
}

void write_instrument(Out& o, const Instrument& ins) {
  const bool has_samples = !ins.samples.empty();
  o.u32(has_samples ? kInstrumentHeaderSize : kEmptyInstrumentHeaderSize);
  o.text(ins.name, 22);
  o.u8(0);  // instrument type
  o.u16(uint16_t(ins.samples.size()));
  if (!has_samples) return;
  o.u32(kSampleHeaderSize);
  for (uint8_t s : ins.note_to_sample) o.u8(s);
  write_envelope_points(o, ins.volume_envelope);
  write_envelope_points(o, ins.panning_envelope);
  o.u8(uint8_t(ins.volume_envelope.points.size()));
  o.u8(uint8_t(ins.panning_envelope.points.size()));
  o.u8(ins.volume_envelope.sustain_point);
  o.u8(ins.volume_envelope.loop_start);
  o.u8(ins.volume_envelope.loop_end);
  o.u8(ins.panning_envelope.sustain_point);
  o.u8(ins.panning_envelope.loop_start);
  o.u8(ins.panning_envelope.loop_end);
  o.u8(envelope_type(ins.volume_envelope));
  o.u8(envelope_type(ins.panning_envelope));
  o.u8(ins.vibrato_type);
  o.u8(ins.vibrato_sweep);
  o.u8(ins.vibrato_depth);
  o.u8(ins.vibrato_rate);
  o.u16(ins.fadeout);
  for (int i = 0; i < 22; ++i) o.u8(0);  // reserved

  // All sample headers come before any sample data, and both loops must visit the samples in the
  // same order for headers and data to match.
  for (const Sample& s : ins.samples) {
    const uint32_t width = s.sixteen_bit ? 2 : 1;
    const bool looped = s.loop != LoopType::none;
    o.u32(uint32_t(s.data.size()) * width);
    // Lengths and loop bounds are held in samples but stored in bytes: a 16-bit loop start of 100
    // is written as 200. Without a loop, leftover bounds are written as zero.
    o.u32(looped ? s.loop_start * width : 0);
    o.u32(looped ? s.loop_length * width : 0);
    o.u8(s.volume);
    o.u8(uint8_t(s.finetune));
    o.u8(uint8_t(uint8_t(s.loop) | (s.sixteen_bit ? kSixteenBit : 0)));
    o.u8(s.panning);
    o.u8(uint8_t(s.relative_note));
    o.u8(0);  // reserved
    o.text(s.name, 22);
  }
  for (const Sample& s : ins.samples) {
    if (s.sixteen_bit) {
      // Each sample starts again from zero, so its first delta is the first value itself.
      int16_t old = 0;
      for (int16_t v : s.data) {
        // The difference may not fit 16 bits and is meant to wrap. From -30000 to 30000 it is
        // 60000, and a reader adding that in 16 bits lands on 30000 again.
        o.u16(uint16_t(v - old));
        old = v;
      }
    } else {
      int8_t old = 0;
      for (int16_t v : s.data) {
        // Each value is reduced to 8 bits before the difference is taken, so rounding does not
        // build up along the sample as it would with shortened deltas.
        const int8_t b = int8_t(v >> 8);
        o.u8(uint8_t(b - old));
        old = b;
      }
    }
  }
}

}  // namespace

std::vector<uint8_t> write(const Module& m) {
  check(m);
  Out o;
  o.text("Extended Module: ", 17);
  o.text(m.name, 20);
  o.u8(0x1A);
  o.text(m.tracker, 20);
  o.u16(kVersion);
  o.u32(kHeaderSize);
  o.u16(uint16_t(m.orders.size()));
  o.u16(m.restart_position);
  o.u16(m.channels);
  o.u16(uint16_t(m.patterns.size()));
  o.u16(uint16_t(m.instruments.size()));
  o.u16(m.linear_frequencies ? 1 : 0);
  o.u16(m.speed);
  o.u16(m.tempo);
  // The table always has 256 entries; the order count written earlier tells how many are real, and
  // the rest are zero.
  for (size_t i = 0; i < 256; ++i) o.u8(i < m.orders.size() ? m.orders[i] : 0);
  for (const Pattern& p : m.patterns) write_pattern(o, p);
  for (const Instrument& ins : m.instruments) write_instrument(o, ins);
  // A member of a local object is not moved implicitly, so without std::move the whole image would
  // be copied.
  return std::move(o.bytes);
}

void write_file(const Module& module, const std::string& path) {
  // Building the image first means an invalid module throws before fopen can truncate an existing
  // file.
  const std::vector<uint8_t> bytes = write(module);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw std::runtime_error("cannot create " + path);
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
    throw std::runtime_error("cannot write " + path);
  // Buffered bytes may reach the disk only at close, so a full disk can show up here. release
  // gives up ownership first, so the file is not closed twice; on the earlier throw the pointer
  // closes it.
  if (std::fclose(f.release()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace xm
