#pragma once
// The software-mixed card is fed by the program's own pump, between its frames. A host call that
// blocks for longer than the card's ring lasts (opening the window, switching it to full screen
// and back: a window system may take a tenth of a second or more over one) would let the ring run
// dry; while such a call runs, a thread of the host's pumps in the program's place.
namespace pc {

// The pump, set by the music layer while its card is open (nullptr: none). It must do nothing
// when there is nothing to pump, and may be called from another thread while the program's own
// thread is inside a host call.
void set_background_pump(void (*pump)());

// While alive, the pump runs every few milliseconds on a thread of its own.
class PumpWhileBlocked {
 public:
  PumpWhileBlocked();
  ~PumpWhileBlocked();
  PumpWhileBlocked(const PumpWhileBlocked&) = delete;
  PumpWhileBlocked& operator=(const PumpWhileBlocked&) = delete;

 private:
  struct State;
  State* state_ = nullptr;
};

}  // namespace pc
