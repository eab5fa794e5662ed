#include "music/tick_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace music {
namespace {

constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo

// What the last tick told: how many ticks have run, and the tempo the mixer took in the last one.
// The library's tick sets the mixer's tempo from the module's (its speed factor added, held to
// 32..255) once the module has a voice with a sample; a tick that does nothing leaves it as it was.
std::atomic<uint32_t> g_ticks{0};
std::atomic<uint32_t> g_mixer_bpm{125};

}  // namespace

void note_tick(const MODULE* m) {
  if (m && m->sngpos < m->numpos && !m->forbid) {
    int bpm = int(m->bpm) + int(m->relspd);
    if (bpm < 32) bpm = 32;
    if (!(m->flags & UF_HIGHBPM) && bpm > 255) bpm = 255;
    g_mixer_bpm.store(uint32_t(bpm), std::memory_order_relaxed);
  }
  g_ticks.fetch_add(1, std::memory_order_relaxed);
}

void TickWriter::start(uint32_t mix_rate_hz) {
  rate_hz_ = mix_rate_hz ? mix_rate_hz : 44100;
  synced_ = true;
  at_boundary_ = true;
  tick_frames_ = tick_done_ = 0;
  spill_.assign(size_t(kRampFrames) * kFrameBytes, 0);
  spill_at_ = spill_end_ = 0;
  lost_ = 0;
}

void TickWriter::write(SBYTE* out, uint32_t frames) {
  const ULONG bytes = frames * kFrameBytes;
  const ULONG got = VC_WriteBytes(out, bytes);
  if (got < bytes) VC_SilenceBytes(out + got, bytes - got);
}

void TickWriter::fill(SBYTE* out, uint32_t frames) {
  const uint32_t spilled = std::min(frames, (spill_end_ - spill_at_) / kFrameBytes);
  if (spilled) {
    std::memcpy(out, spill_.data() + spill_at_, spilled * kFrameBytes);
    spill_at_ += spilled * kFrameBytes;
    out += spilled * kFrameBytes;
    frames -= spilled;
  }
  while (frames > 0) {
    if (!synced_) {
      write(out, frames);
      return;
    }
    const uint32_t ticks_before = g_ticks.load(std::memory_order_relaxed);
    if (at_boundary_) {
      // This write begins a tick: it runs at once and ramps over the first 64 frames, so the
      // write goes at least that far, into the spill when the piece ends sooner.
      const bool whole = frames >= kRampFrames;
      SBYTE* to = whole ? out : spill_.data();
      write(to, kRampFrames);
      const uint32_t bpm = g_mixer_bpm.load(std::memory_order_relaxed);
      tick_frames_ = uint32_t(uint64_t(rate_hz_) * 125 / (uint64_t(bpm) * 50));
      if (g_ticks.load(std::memory_order_relaxed) != ticks_before + 1 || tick_frames_ < kRampFrames) {
        synced_ = false;
        ++lost_;
      }
      tick_done_ = kRampFrames;
      at_boundary_ = tick_done_ == tick_frames_;
      if (whole) {
        out += kRampFrames * kFrameBytes;
        frames -= kRampFrames;
      } else {
        std::memcpy(out, spill_.data(), frames * kFrameBytes);
        spill_at_ = frames * kFrameBytes;
        spill_end_ = kRampFrames * kFrameBytes;
        return;
      }
      continue;
    }
    // Past the ramp: any end is safe up to the tick's own.
    const uint32_t n = std::min(frames, tick_frames_ - tick_done_);
    write(out, n);
    if (g_ticks.load(std::memory_order_relaxed) != ticks_before) {
      synced_ = false;
      ++lost_;
    }
    tick_done_ += n;
    at_boundary_ = tick_done_ == tick_frames_;
    out += n * kFrameBytes;
    frames -= n;
  }
}

}  // namespace music
