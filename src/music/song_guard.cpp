#include "music/song_guard.h"

#include <algorithm>

namespace music {

namespace {

constexpr uint8_t kExtendedEffect = 0x0E;
constexpr uint8_t kPatternLoop = 0x6;  // E6x: x = 0 marks the loop's start, x > 0 loops x times
constexpr uint32_t kLoopCounts = 16;   // a loop's counter runs 0..15

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t times(uint32_t a, uint32_t b) {
  const uint64_t p = uint64_t(a) * b;
  return p > UINT32_MAX ? UINT32_MAX : uint32_t(p);
}

// A pattern loop cell: its row and whether it loops (x > 0) or marks a start (x = 0).
struct LoopCell {
  uint16_t row;
  uint16_t channel;
  bool loops;
};

// The loop states of one pattern's channels. A channel's loop start can be the one it came in
// with, the one a position change sets, "none" (once a loop has run out), or the row a loop cell
// sets it to: the cell's own row, unless a channel before it on that row loops, which moves the
// row the later cells see to wherever that loop goes. Its counter changes only where it loops.
uint32_t pattern_states(const std::vector<LoopCell>& cells, int channels, uint16_t rows) {
  uint32_t states = 1;
  for (int c = 0; c < channels; ++c) {
    uint32_t starts = 0;
    bool loops = false;
    for (const LoopCell& cell : cells) {
      if (cell.channel != c) continue;
      loops |= cell.loops;
      const bool moved = std::any_of(cells.begin(), cells.end(), [&](const LoopCell& o) {
        return o.row == cell.row && o.channel < c && o.loops;
      });
      starts += moved ? uint32_t(rows) + 1 : 1;
    }
    if (starts == 0) continue;  // the channel's loop never changes here
    starts += loops ? 3 : 2;
    states = times(states, times(starts, loops ? kLoopCounts : 1));
  }
  return states;
}

bool same(const PlayerState& a, const PlayerState& b) {
  return a.position == b.position && a.row == b.row && a.pattern == b.pattern && a.row_start == b.row_start &&
         a.break_row == b.break_row && a.jump == b.jump && a.looped_to_start == b.looped_to_start &&
         a.delay == b.delay && a.delay_count == b.delay_count && a.speed == b.speed && a.tempo == b.tempo;
}

size_t hash(const PlayerState& s) {
  uint64_t h = 1469598103934665603ull;
  for (const uint64_t v :
       {uint64_t(uint16_t(s.position)), uint64_t(s.row), uint64_t(s.pattern), uint64_t(s.row_start),
        uint64_t(s.break_row), uint64_t(uint16_t(s.jump)), uint64_t(s.looped_to_start), uint64_t(s.delay),
        uint64_t(s.delay_count), uint64_t(s.speed), uint64_t(s.tempo)}) {
    h ^= v;
    h *= 1099511628211ull;
  }
  return size_t(h ^ (h >> 29));
}

}  // namespace

LoopLimits loop_limits_of_xm(const uint8_t* bytes, size_t size) {
  LoopLimits limits;
  constexpr size_t kHeaderSizeAt = 60, kChannelsAt = 68, kPatternsAt = 70;
  if (!bytes || size < kPatternsAt + 2) return limits;
  const int channels = le16(bytes + kChannelsAt);
  const uint16_t pattern_count = le16(bytes + kPatternsAt);
  size_t at = kHeaderSizeAt + size_t(le32(bytes + kHeaderSizeAt));
  std::vector<bool> loops_on_channel(size_t(channels), false);
  bool readable = channels > 0;
  for (uint16_t p = 0; p < pattern_count; ++p) {
    if (!readable || at + 9 > size) {
      readable = false;
      limits.pattern_states.push_back(UINT32_MAX);
      continue;
    }
    const size_t header = le32(bytes + at);
    const uint16_t rows = le16(bytes + at + 5);
    const size_t packed = le16(bytes + at + 7);
    const size_t data = at + header;
    at = data + packed;
    if (header < 9 || at > size) {
      readable = false;
      limits.pattern_states.push_back(UINT32_MAX);
      continue;
    }
    std::vector<LoopCell> cells;
    size_t i = data;
    bool ok = true;
    for (uint16_t r = 0; r < rows && i < at && ok; ++r) {
      for (int c = 0; c < channels; ++c) {
        if (i >= at) {
          ok = false;
          break;
        }
        uint8_t fields = 0x1F;  // note, instrument, volume, effect, parameter
        if (bytes[i] & 0x80) fields = bytes[i++] & 0x1F;
        uint8_t effect = 0, param = 0;
        for (int f = 0; f < 5; ++f) {
          if (!(fields & (1 << f))) continue;
          if (i >= at) {
            ok = false;
            break;
          }
          if (f == 3) effect = bytes[i];
          if (f == 4) param = bytes[i];
          ++i;
        }
        if (ok && effect == kExtendedEffect && (param >> 4) == kPatternLoop) {
          cells.push_back({r, uint16_t(c), (param & 0x0F) != 0});
          if (param & 0x0F) loops_on_channel[size_t(c)] = true;
        }
      }
    }
    limits.pattern_states.push_back(ok ? pattern_states(cells, channels, rows) : UINT32_MAX);
  }
  // On coming to a position every loop start is the same; a counter can be anything only on a
  // channel that loops somewhere.
  if (readable) {
    limits.entry_states = 1;
    for (const bool loops : loops_on_channel)
      if (loops) limits.entry_states = times(limits.entry_states, kLoopCounts);
  }
  return limits;
}

void SongGuard::Table::clear() {
  if (++generation == 0) {  // after four billion clears: every slot free again
    for (Slot& s : slots) s.generation = 0;
    generation = 1;
  }
  used = 0;
}

uint32_t SongGuard::Table::count(const PlayerState& key) {
  // Full enough to slow the search: what was counted is dropped. A state that repeats comes back
  // and is counted again; only the cut comes later.
  if (used >= slots.size() * 3 / 4) clear();
  for (size_t i = hash(key) % slots.size();; i = (i + 1) % slots.size()) {
    Slot& s = slots[i];
    if (s.generation != generation) {
      s = {key, 1, generation};
      ++used;
      return 1;
    }
    if (same(s.key, key)) return ++s.count;
  }
}

void SongGuard::reset(const LoopLimits* limits) {
  limits_ = limits;
  position_ = -1;
  cut_ = false;
  in_stay_.clear();
  on_entry_.clear();
}

void SongGuard::forget() {
  in_stay_.clear();
  on_entry_.clear();
  position_ = -1;
}

const char* SongGuard::after_tick(const PlayerState& s, uint16_t position_count) {
  if (cut_ || s.position < 0 || s.position >= int(position_count)) return nullptr;  // over already
  if (!s.row_start || !limits_) return nullptr;
  const char* why = nullptr;
  if (s.position != position_) {
    in_stay_.clear();
    if (position_ >= 0 && on_entry_.count(s) > limits_->entry_states)
      why = "it comes back to where it was before and goes round for ever";
    position_ = s.position;
  }
  // A pattern past the file's is the empty one the library adds for an order entry that names
  // no pattern: no loops in it.
  const std::vector<uint32_t>& patterns = limits_->pattern_states;
  const uint32_t states = s.pattern < patterns.size() ? patterns[s.pattern]
                          : patterns.empty()          ? UINT32_MAX
                                                      : 1;
  if (!why && in_stay_.count(s) > states) why = "a pattern loop in it never runs out";
  if (why) cut_ = true;
  return why;
}

}  // namespace music
