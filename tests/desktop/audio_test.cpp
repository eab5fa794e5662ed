// The desktop sound card output, played through SDL's disk driver into a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/desktop/sdl_audio_out.h"

namespace {

// A recognisable ramp is queued, left to drain, and then looked for byte for byte in the file the
// disk driver wrote. SDL reads both variables when its audio starts, so they are set before open.
TEST(SdlAudioOut, QueuedFramesArePlayedAsGiven) {
  const std::string path = std::string(QUILL_BINARY_DIR) + "/desktop_audio_test.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  desktop::SdlAudioOut out;
  ASSERT_TRUE(out.open(22050));
  std::vector<int16_t> frames(2 * 2205);  // 0.1 s of stereo
  // The largest sample is 4409 * 7 + 1 = 30864, which fits int16_t, so no two samples are equal
  // and a lost or swapped one breaks the match.
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = int16_t(i * 7 + 1);
  const uint32_t bytes = uint32_t(frames.size() * 2);
  out.queue(frames.data(), bytes);
  EXPECT_GT(out.queued_bytes(), 0u);
  EXPECT_LE(out.queued_bytes(), bytes);
  const auto start = std::chrono::steady_clock::now();
  while (out.queued_bytes() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(out.queued_bytes(), 0u) << "played in real time";
  // An empty queue only means SDL has taken the bytes; the last buffer may still be on its way to
  // the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  out.close();
  std::ifstream f(path, std::ios::binary);
  const std::vector<char> played((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const char* want = reinterpret_cast<const char*>(frames.data());
  // Searched for rather than compared whole, since the device also writes silence around the
  // frames.
  EXPECT_NE(std::search(played.begin(), played.end(), want, want + bytes), played.end())
      << "the frames reach the device unchanged, in order";
  std::remove(path.c_str());
}

TEST(SdlAudioOut, NoDeviceMeansNoCard) {
  // Overwrites the "disk" the test above leaves in the environment when both run in one process.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  desktop::SdlAudioOut out;
  EXPECT_FALSE(out.open(44100));
  EXPECT_EQ(out.queued_bytes(), 0u);
  const int16_t silence[2] = {0, 0};
  out.queue(silence, sizeof silence);  // harmless without a card
  out.close();
}

}  // namespace
