#pragma once
// What a host does about time beyond the card's own schedule (frame_clock.h): the sound card's
// timer interrupt and the mask over it (every host), and for a host whose time runs on by itself
// (the desktop, the web page) the retrace wait and the loop that polls for a key. A real-time
// host supplies only its clock, its sleeps and its catching up with the retraces (RealTimeHooks);
// the lead with which the wait takes its mask is its own.
#include <cstdint>

#include "platform/frame_clock.h"
#include "platform/pc.h"

namespace pc {

// The sound card's timer interrupt comes at most once a millisecond: each call mixes the time
// since the one before, and many calls of a few frames each would cost more than the mixing.
inline constexpr uint64_t kTimerStepUs = 1000;

// The sound card's timer handler and the interrupt mask over it (with the mask hooks).
class CardTimer {
 public:
  void set_handler(AudioOut::TimerHandler handler, void* context) {
    handler_ = handler;
    context_ = context;
  }
  void restart_at(uint64_t t_us) { last_us_ = t_us; }  // the step counts from `t_us`
  bool has_handler() const { return handler_ != nullptr; }
  bool in_tick() const { return in_tick_; }
  uint64_t last_tick_us() const { return last_us_; }

  void mask() {
    enabled_ = false;
    call_mask_hook(true);
  }
  void unmask() {
    enabled_ = true;
    call_mask_hook(false);
  }
  bool ticking() const { return handler_ && enabled_; }  // a handler, and interrupts enabled

  // A virtual clock ticks on the millisecond: the next tick after `t_us`.
  static constexpr uint64_t next_tick_after(uint64_t t_us) {
    return (t_us / kTimerStepUs + 1) * kTimerStepUs;
  }
  // A clock that runs by itself calls the handler whenever the host has control, a step at least
  // after the last call; true when it did.
  bool tick_if_due(uint64_t t_us) {
    if (!ticking() || in_tick_ || t_us < last_us_ + kTimerStepUs) return false;
    tick(t_us);
    return true;
  }
  // Time passed since the last call while the mask held it off: the tick it missed is due now.
  bool held_off(uint64_t t_us) const { return handler_ && !in_tick_ && last_us_ < t_us; }
  void tick(uint64_t t_us);

 private:
  AudioOut::TimerHandler handler_ = nullptr;
  void* context_ = nullptr;
  uint64_t last_us_ = 0;  // when the handler was last called
  bool enabled_ = true;
  bool in_tick_ = false;
};

// What a host whose time runs on by itself supplies to the retrace wait.
class RealTimeHooks {
 public:
  virtual uint64_t now_us() const = 0;
  // Latches the retraces begun by `t_us` (the host's own bookkeeping of pictures with it).
  virtual void catch_up(uint64_t t_us) = 0;
  // Before the mask of a retrace wait: sleeps until `t_us` at the most; a host may end the sleep
  // early to take its events, and may throw QuitRequest.
  virtual void sleep_before_mask(uint64_t t_us) = 0;
  // Inside the masked poll: sleeps until `t_us`, no events and no quit request.
  virtual void sleep_in_poll(uint64_t t_us) = 0;

 protected:
  ~RealTimeHooks() = default;
};

class RealTimeCore {
 public:
  // `mask_lead_us`: how long before the retrace is due the wait takes its mask.
  RealTimeCore(RealTimeHooks& hooks, FrameClock& clock, uint64_t mask_lead_us)
      : hooks_(hooks), clock_(clock), mask_lead_us_(mask_lead_us) {}

  CardTimer& timer() { return timer_; }

  // A platform call came in: `poll` for a poll of the keys (console status, port 60h), which
  // keeps a run of empty polls going; any other call ends it, and ends a retrace wait.
  void enter(bool poll) {
    if (!poll) poll_streak_ = 0;
    clock_.end_wait();
  }

  // The retrace wait: the program masks interrupts, polls 3DAh, unmasks. The mask first sleeps
  // until just before the retrace is due, so that the poll that follows is short (and the sound
  // library's lock, taken by the mask hook, is held only for its instant); the poll runs from the
  // moment the program began to wait, so a wake-up that came late makes the wait return late,
  // never miss its retrace. Call mask() after the host's own entry; `called_us`, when the program
  // made the call (before the host's own work on the way in, such as presenting a picture), is
  // where the wait counts from.
  void mask() { mask(hooks_.now_us()); }
  void mask(uint64_t called_us);
  void unmask();  // the tick held off by the mask comes here
  // A read of 3DAh. The reads follow a clock of their own that starts when the program began to
  // wait (or at the first read) and never runs ahead of real time: a read that would give what
  // the read just before it gave moves that clock on to the next change of the status, sleeping
  // until then, and gives the new status.
  uint8_t read_status();

  // Key polls that find nothing new, three in a row with nothing else called in between, are a
  // loop waiting for a key: from then on each waits a little (or until a key comes) instead of
  // spinning. A loop that also pauses or waits for the retrace never gets here. true: this empty
  // poll should wait.
  bool empty_poll_waits() { return ++poll_streak_ >= 3; }
  void key_found() { poll_streak_ = 0; }

 private:
  RealTimeHooks& hooks_;
  FrameClock& clock_;
  const uint64_t mask_lead_us_;
  CardTimer timer_;
  int poll_streak_ = 0;  // key polls in a row that found nothing new
};

}  // namespace pc
