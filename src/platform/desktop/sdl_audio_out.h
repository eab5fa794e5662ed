#pragma once
// The desktop's sound card output for the project's own music driver: an SDL audio device in
// queue mode, 16-bit stereo at the rate asked for.
#include <cstdint>

#include "platform/pc.h"

namespace desktop {

// The frames SDL takes from the queue at a time.
inline constexpr uint16_t kPieceFrames = 2048;

class SdlAudioOut final : public pc::AudioOut {
 public:
  SdlAudioOut() = default;
  ~SdlAudioOut() override { close(); }
  SdlAudioOut(const SdlAudioOut&) = delete;
  SdlAudioOut& operator=(const SdlAudioOut&) = delete;

  bool open(uint32_t rate_hz) override;  // false when SDL finds no audio device
  void close() override;
  uint32_t queued_bytes() override;
  void queue(const void* bytes, uint32_t count) override;
  void discard_queued() override;                          // a stop is heard at once, not a ring later
  void set_timer_handler(TimerHandler, void*) override {}  // the desktop card has no timer of ours

 private:
  bool alive() const;
  uint32_t device_ = 0;
  bool initialised_ = false;  // this object initialised SDL's audio subsystem
};

}  // namespace desktop
