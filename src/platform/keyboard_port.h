#pragma once
// Port 60h as a host with a real keyboard fills it: the last code the keyboard sent by the time
// of the read. Each code carries the time its key went down or came up, and shows from then on;
// a key pressed and let go between two reads is not seen, and nothing stays past its key's
// release. A code stamped later than the host's clock (a clock of the window system's running a
// little ahead) waits for its time.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace pc {

class KeyboardPort {
 public:
  // A code the keyboard sent at `t_us`. Codes keep the order they were sent in: one stamped
  // earlier than the code before it counts as sent with it.
  void send(uint8_t code, uint64_t t_us) {
    if (t_us < last_sent_us_) t_us = last_sent_us_;
    last_sent_us_ = t_us;
    if (waiting_.size() >= kMostWaiting) {  // nobody moves time on: the oldest has come
      code_ = waiting_.front().code;
      waiting_.pop_front();
    }
    waiting_.push_back({code, t_us});
  }
  // Time has come to `t_us`: every code sent by then is in, the last one shows.
  void advance(uint64_t t_us) {
    while (!waiting_.empty() && waiting_.front().t_us <= t_us) {
      code_ = waiting_.front().code;
      waiting_.pop_front();
    }
  }
  uint8_t code() const { return code_; }  // what a read gives now
  bool has_waiting() const { return !waiting_.empty(); }
  // When the first waiting code comes in (0: none waits).
  uint64_t next_due_us() const { return waiting_.empty() ? 0 : waiting_.front().t_us; }
  // The newest code sent, whether in or still waiting.
  uint8_t newest() const { return waiting_.empty() ? code_ : waiting_.back().code; }

 private:
  static constexpr size_t kMostWaiting = 64;
  struct Sent {
    uint8_t code;
    uint64_t t_us;
  };
  uint8_t code_ = 0;
  uint64_t last_sent_us_ = 0;
  std::deque<Sent> waiting_;
};

}  // namespace pc
