#pragma once
// What makes every song end, whatever its module does. With looping off the library still plays
// some constructs for ever: a pattern break beside a backward position jump (the break makes the
// jump count), a loop start beside one, a pattern loop re-armed by a pattern delay on its row.
// The guard watches the position and row the library reaches after each tick and says when the
// song has left every path that leads to its end.
#include <cstdint>

namespace music {

class SongGuard {
 public:
  // Longest a row can last: speed at most 31 ticks, a pattern delay repeats a row at most 15
  // times more, and row 0 after a loop back to the pattern's start is played twice.
  static constexpr uint32_t kMaxTicksOnRow = 2 * 16 * 31;
  // Pattern loops at one position: two loops of 15 repeats, one inside the other, jump back
  // 15 * 16 = 240 times; beyond that a loop has been re-armed and never runs out.
  static constexpr uint32_t kMaxLoopsAtPosition = 256;

  void reset();  // a song starts at position 0, row 0

  // After a tick: the library's position and row, the order list's length, and whether the
  // program itself asked for the previous position since the last tick. nullptr while the song
  // may go on; otherwise why it cannot end, said once.
  const char* after_tick(int16_t position, uint16_t row, uint16_t position_count, bool back_asked);

 private:
  int16_t position_ = 0;
  uint16_t row_ = 0;
  uint32_t ticks_on_row_ = 0;
  uint32_t loops_here_ = 0;
  bool cut_ = false;
};

}  // namespace music
