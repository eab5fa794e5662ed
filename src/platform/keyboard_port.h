#pragma once
// Port 60h as a host with a real keyboard fills it: the last code the keyboard sent, except that
// a make code stays until the program has read it once, so that a key pressed and let go between
// two of its reads is still seen; the codes behind it wait and follow one read at a time. A make
// code nobody reads gives way pc::kUnreadMakeHoldUs after the code behind it came.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/pc.h"

namespace pc {

class KeyboardPort {
 public:
  // A code the keyboard sends at `t_us`.
  void send(uint8_t code, uint64_t t_us) {
    if (make_unread_ || !waiting_.empty()) {
      if (waiting_.size() >= kMostWaiting) waiting_.pop_front();  // nobody reads the port: keep the newest
      waiting_.push_back({code, t_us});
      return;
    }
    show(code);
  }
  // Time has come to `t_us`: the codes waiting behind a make code move in once it has been read
  // or has waited long enough.
  void advance(uint64_t t_us) {
    while (!waiting_.empty() && (!make_unread_ || t_us >= waiting_.front().t_us + kUnreadMakeHoldUs)) {
      show(waiting_.front().code);
      waiting_.pop_front();
    }
  }
  uint8_t code() const { return code_; }  // what a read gives now
  uint8_t read() {                        // a read by the program
    make_unread_ = false;
    return code_;
  }
  bool has_waiting() const { return !waiting_.empty(); }
  // When the first waiting code comes in even if nobody reads (0: none waits).
  uint64_t next_due_us() const { return waiting_.empty() ? 0 : waiting_.front().t_us + kUnreadMakeHoldUs; }
  // The newest waiting code, or the one shown.
  uint8_t newest() const { return waiting_.empty() ? code_ : waiting_.back().code; }
  size_t waiting_count() const { return waiting_.size(); }
  // The codes sent since `first_waiting` (a count from waiting_count()) came at `t_us`: a host
  // that took a while over a batch of input events dates them when it was done with it.
  void redate_from(size_t first_waiting, uint64_t t_us) {
    for (size_t i = first_waiting; i < waiting_.size(); ++i) waiting_[i].t_us = t_us;
  }

 private:
  static constexpr size_t kMostWaiting = 64;
  struct Sent {
    uint8_t code;
    uint64_t t_us;
  };
  void show(uint8_t code) {
    code_ = code;
    make_unread_ = !(code & 0x80);
  }
  uint8_t code_ = 0;
  bool make_unread_ = false;
  std::deque<Sent> waiting_;
};

}  // namespace pc
