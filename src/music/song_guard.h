#pragma once
// What makes every song end, whatever its module does. With looping off the library still plays
// some constructs for ever: a pattern break beside a backward position jump (the break makes the
// jump count), a loop start beside one, a pattern loop re-armed by a pattern delay on its row.
// A song that goes on for ever is one whose player comes back to a state it was in before with
// nobody asking: from there it can only do again what it did. Fair modules may loop a great deal
// (loops inside loops on several channels), but never come back to a state.
//
// The guard sees the player's position, row, pattern delay, pending jump and break, speed and
// tempo after each tick, but not each channel's pattern loop (its start and its counter), which
// the library keeps to itself. What it knows of the loops is how many states they can be in,
// counted from the module's patterns: a state seen more often than that, the rest of the player
// alike, has repeated. The guard counts each state it sees at the start of a row within one stay
// at a position, and each state it sees on coming to a position; a count past what the loops
// allow ends the song, and no fair song is ever ended.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace music {

// How many states the pattern loops of a module can take: within one stay at a position playing
// pattern p (pattern_states[p]), and on coming to a position (entry_states). UINT32_MAX: too many
// to count, or a pattern that could not be read; the guard then never ends the song on them.
struct LoopLimits {
  std::vector<uint32_t> pattern_states;
  uint32_t entry_states = UINT32_MAX;
};

// Counts the loop states of an XM module's patterns from its file. Any pattern it cannot read
// (and a file that is not an XM module) counts as too many.
LoopLimits loop_limits_of_xm(const uint8_t* bytes, size_t size);

// The player as the guard sees it after a tick.
struct PlayerState {
  int16_t position = 0;
  uint16_t row = 0;
  uint16_t pattern = 0;    // the pattern at `position`
  bool row_start = false;  // this tick began a row (or a repeat of it by a pattern delay)
  uint16_t break_row = 0;  // where the next position change lands
  int16_t jump = 0;        // a position change due at the next row (0: none)
  uint8_t looped_to_start = 0;
  uint8_t delay = 0;        // the pattern delay's command memory
  uint8_t delay_count = 0;  // and its counter
  uint16_t speed = 0;
  uint16_t tempo = 0;
};

class SongGuard {
 public:
  static constexpr size_t kTableSlots = 2048;  // states remembered, in each of the two tables

  void reset(const LoopLimits* limits);  // a song starts at position 0, row 0
  // The listener moved the song (next or previous position): what it did before is no guide.
  void forget();

  // After a tick: the player's state and the order list's length. nullptr while the song may go
  // on; otherwise why it cannot end, said once.
  const char* after_tick(const PlayerState& state, uint16_t position_count);

 private:
  struct Slot {
    PlayerState key;
    uint32_t count = 0;
    uint32_t generation = 0;  // the slot is in use while it equals the table's
  };
  struct Table {
    std::vector<Slot> slots = std::vector<Slot>(kTableSlots);
    uint32_t generation = 1;
    size_t used = 0;
    void clear();
    uint32_t count(const PlayerState& key);  // the key's count after this sighting
  };

  const LoopLimits* limits_ = nullptr;
  int16_t position_ = -1;
  bool cut_ = false;
  Table in_stay_, on_entry_;
};

}  // namespace music
