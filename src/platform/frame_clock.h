#pragma once
// The card's side of time, the same on every host: the retrace schedule (retrace_clock.h), the
// start address latched at the beginning of each retrace, the retrace whose picture is still to
// be taken, and what a read of Input Status 1 (3DAh) gives.
//
// A host supplies the time (real or virtual) and decides when to sleep and when to take the
// pending picture; which writes belong to a frame is the same everywhere: those made before the
// host takes the picture, that is before the first platform call after the retrace wait other
// than the wait's own reads of 3DAh and its unmask (the simulated PC takes it when time next
// moves on, which comes at the same call).
#include <cstdint>

#include "platform/retrace_clock.h"
#include "platform/vga_model.h"

namespace pc {

inline constexpr uint8_t kRetraceBit = 0x08;  // 3DAh bit 3: vertical retrace in progress

inline constexpr uint8_t retrace_status_at(uint64_t t_us) { return in_retrace(t_us) ? kRetraceBit : 0; }

// The next instant after `t_us` at which the retrace bit changes.
inline constexpr uint64_t next_status_change_us(uint64_t t_us) {
  const uint64_t n = retraces_begun(t_us);
  if (in_retrace(t_us)) return retrace_start_us(n) + kRetraceLengthUs;
  return retrace_start_us(n + 1);
}

class FrameClock {
 public:
  // `card`: the card whose start address the retraces latch.
  explicit FrameClock(VgaModel& card) : card_(card) {}

  // Time has come to `t_us`: the card's start address is latched for the retraces begun since the
  // last call, and the newest of them is pending until its picture is taken. Returns how many began.
  uint64_t reach(uint64_t t_us);
  uint64_t retraces() const { return retraces_; }  // begun and latched so far
  uint64_t next_retrace_us() const { return retrace_start_us(retraces_ + 1); }
  uint64_t pending_picture() const { return pending_; }  // 0: none
  uint64_t take_pending_picture() {
    const uint64_t n = pending_;
    pending_ = 0;
    return n;
  }

  // A read of 3DAh at `t_us`. A read that would give what the read just before it gave at the
  // same instant is a poll loop waiting for the status to change: `t_us` moves on to the next
  // change (the host lets its time pass until then) and the read gives the new status.
  uint8_t read_status(uint64_t& t_us);
  // A call other than a read of 3DAh came in between: the next read starts afresh.
  void forget_reads() { last_read_us_ = kNoRead; }

  // For a host whose time runs on by itself: the reads of a retrace wait follow a clock of their
  // own, which starts when the program began to wait (start_wait, at the mask) or else at the
  // first read, and never runs ahead of real time. A read at real time `now_us` gives the status
  // at the wait's clock; when the poll rule moved that clock on, `wake_us` is the instant the host
  // lets pass before the program goes on (0: none), so a late wake-up makes the wait return late,
  // never miss its retrace. end_wait: a call other than a read came, the next wait starts afresh.
  void start_wait(uint64_t t_us) {
    wait_us_ = t_us;
    waiting_ = true;
  }
  void end_wait() {
    waiting_ = false;
    forget_reads();
  }
  uint8_t read_status_in_wait(uint64_t now_us, uint64_t& wake_us);

 private:
  static constexpr uint64_t kNoRead = UINT64_MAX;
  VgaModel& card_;
  uint64_t retraces_ = 0;
  uint64_t pending_ = 0;
  uint8_t last_status_ = kRetraceBit;
  uint64_t last_read_us_ = kNoRead;
  uint64_t wait_us_ = 0;  // the wait's clock
  bool waiting_ = false;
};

}  // namespace pc
