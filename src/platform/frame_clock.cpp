/*
 * Counts retraces from the schedule to drive the latch and the pending picture, and moves the
 * caller's time on when a status read repeats.
 */
#include "platform/frame_clock.h"

namespace pc {

uint64_t FrameClock::reach(uint64_t t_us) {
  const uint64_t n = retraces_begun(t_us);
  if (n <= retraces_) return 0;
  const uint64_t began = n - retraces_;
  retraces_ = n;
  // One latch serves however many began: going from 3 to 6 returns 3 and leaves 6 pending.
  card_.latch();
  pending_ = n;
  return began;
}

uint8_t FrameClock::read_status_in_wait(uint64_t now_us, uint64_t& wake_us) {
  if (!waiting_) start_wait(now_us);
  const uint64_t read_at = wait_us_;
  const uint8_t status = read_status(wait_us_);
  wake_us = wait_us_ != read_at ? wait_us_ : 0;
  return status;
}

uint8_t FrameClock::read_status(uint64_t& t_us) {
  uint8_t status = retrace_status_at(t_us);
  if (status == last_status_ && last_read_us_ == t_us) {
    t_us = next_status_change_us(t_us);
    status = retrace_status_at(t_us);
  }
  last_status_ = status;
  last_read_us_ = t_us;
  return status;
}

}  // namespace pc
