/*
 * Runs the sound card's timer handler and, for a host in real time, the masked retrace wait, in
 * which mask(), read_status() and unmask() follow one another on a shared FrameClock.
 */
#include "platform/realtime.h"

#include "platform/retrace_clock.h"

namespace pc {

void CardTimer::tick(uint64_t t_us) {
  // Clears the flag even if the handler throws; left set, it would stop tick_if_due() for good.
  struct Guard {
    bool& flag;
    ~Guard() { flag = false; }
  } guard{in_tick_};
  in_tick_ = true;
  last_us_ = t_us;
  handler_(context_, t_us);
}

void RealTimeCore::mask(uint64_t entry) {
  // Counted from `entry`, not from now: with entry 1000 and a lead of 500, retrace 1 is due at
  // 14268 and the sleep aims at 13768. The loop is there because a sleep may end early.
  const uint64_t due = next_retrace_after(entry);
  while (hooks_.now_us() + mask_lead_us_ < due) hooks_.sleep_before_mask(due - mask_lead_us_);
  timer_.mask();
  clock_.start_wait(entry);
}

void RealTimeCore::unmask() {
  // Must come before tick_if_due(), which does nothing while the mask is on.
  timer_.unmask();
  clock_.end_wait();
  const uint64_t t = hooks_.now_us();
  hooks_.catch_up(t);
  timer_.tick_if_due(t);
}

uint8_t RealTimeCore::read_status() {
  const uint64_t t = hooks_.now_us();
  hooks_.catch_up(t);
  uint64_t wake = 0;
  const uint8_t status = clock_.read_status_in_wait(t, wake);
  if (wake) {  // a poll loop: sleep until the status changes
    if (hooks_.now_us() < wake) hooks_.sleep_in_poll(wake);
    hooks_.catch_up(hooks_.now_us());
  }
  return status;
}

}  // namespace pc
