#include "platform/desktop/sdl_audio_out.h"

#include <SDL2/SDL.h>

namespace desktop {

bool SdlAudioOut::open(uint32_t rate_hz) {
  close();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  initialised_ = true;
  SDL_AudioSpec want{};
  want.freq = int(rate_hz);
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  // SDL's audio thread wakes once a piece: 2048 frames (46 ms at 44.1 kHz) wake it half as often
  // as 1024 would, and the first sound still comes well within 100 ms of the key. The ring
  // (113 ms) keeps more than a piece queued between the program's passes.
  want.samples = kPieceFrames;
  want.callback = nullptr;  // queue mode: the driver pushes, SDL plays
  SDL_AudioSpec have{};
  device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);  // SDL converts if the device differs
  if (device_ == 0) {
    close();
    return false;
  }
  SDL_PauseAudioDevice(device_, 0);
  return true;
}

// The sound library's SDL driver quits the audio subsystem when it shuts down; a device that
// went with it is not touched again.
bool SdlAudioOut::alive() const { return device_ != 0 && SDL_WasInit(SDL_INIT_AUDIO) != 0; }

void SdlAudioOut::close() {
  if (alive()) SDL_CloseAudioDevice(device_);
  device_ = 0;
  if (initialised_ && SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  initialised_ = false;
}

uint32_t SdlAudioOut::queued_bytes() { return alive() ? SDL_GetQueuedAudioSize(device_) : 0; }

void SdlAudioOut::queue(const void* bytes, uint32_t count) {
  if (alive() && count) SDL_QueueAudio(device_, bytes, count);
}

void SdlAudioOut::discard_queued() {
  if (alive()) SDL_ClearQueuedAudio(device_);
}

}  // namespace desktop
