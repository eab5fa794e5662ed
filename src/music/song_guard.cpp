#include "music/song_guard.h"

namespace music {

void SongGuard::reset() {
  position_ = 0;
  row_ = 0;
  ticks_on_row_ = 0;
  loops_here_ = 0;
  cut_ = false;
}

const char* SongGuard::after_tick(int16_t position, uint16_t row, uint16_t position_count, bool back_asked) {
  if (cut_ || position < 0 || position >= int(position_count)) return nullptr;  // over already
  const char* why = nullptr;
  if (position != position_) {
    // Forward is the way to the end. Backward only when the listener asked for it: with looping
    // off the library takes no backward jump of a module's own unless a break tricks it.
    if (position < position_ && !back_asked) why = "it jumps back to an earlier position";
    loops_here_ = 0;
    ticks_on_row_ = 0;
  } else if (row != row_) {
    if (row < row_ && ++loops_here_ > kMaxLoopsAtPosition) why = "a pattern loop in it never runs out";
    ticks_on_row_ = 0;
  } else if (++ticks_on_row_ > kMaxTicksOnRow) {
    why = "it stays on one row longer than any row can last";
  }
  position_ = position;
  row_ = row;
  if (why) cut_ = true;
  return why;
}

}  // namespace music
