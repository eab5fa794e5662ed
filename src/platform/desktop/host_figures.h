#pragma once
// What the desktop host's files share: the figures its timing, input, window and picture follow.
#include <cstddef>
#include <cstdint>

#include "platform/pc.h"

namespace desktop::host_figures {

// While the program runs, the window's connection is looked at for events at most this often;
// while it sleeps, an event wakes it. Where the connection cannot be watched (not X11), events
// are fetched this often instead.
constexpr uint64_t kEventPumpUs = 2000;
// Events are fetched at least this often when the program comes by, whatever the connection
// shows: an input method may hand its text over a channel of its own.
constexpr uint64_t kEventFallbackUs = 100000;
constexpr uint64_t kIdleUs = 10000;         // a key poll that finds nothing waits this long (or until a key)
constexpr uint64_t kLongSleepUs = 20000;    // long waits look for a quit request this often
constexpr uint64_t kAudioCheckUs = 100000;  // without a window, SDL's sound events are looked at this often
constexpr int kLogicalWidth = 640, kLogicalHeight = 480;  // the picture is shown at 4:3
constexpr int kMaxUpscale = 8;
// After the window changes (resized, shown, full screen) the picture is drawn again at this many
// retraces too: some drivers show the new size only from a later frame on.
constexpr int kSettleFrames = 3;
constexpr int kSizeWatchFrames =
    70;  // after leaving full screen, the window's real size is watched this long
constexpr size_t kPixels = size_t(pc::kScreenWidth) * pc::kScreenHeight;

}  // namespace desktop::host_figures
