#pragma once
// When the vertical retraces come: 70.086 a second, retrace n (n >= 1) beginning at
// floor(n * 10^9 / 70086) microseconds after program start and lasting kRetraceLengthUs.
#include <cstdint>

namespace pc {

inline constexpr uint64_t kRetraceRateMilliHz = 70086;  // VGA's 70.086 Hz
inline constexpr uint64_t kRetraceLengthUs = 64;        // vertical sync: two lines of 31.5 kHz

inline constexpr uint64_t retrace_start_us(uint64_t n) { return n * 1000000000ull / kRetraceRateMilliHz; }

// The number of the last retrace that began at or before `t_us` (0 before the first one).
inline constexpr uint64_t retraces_begun(uint64_t t_us) {
  uint64_t n = t_us * kRetraceRateMilliHz / 1000000000ull;
  while (retrace_start_us(n + 1) <= t_us) ++n;
  while (n > 0 && retrace_start_us(n) > t_us) --n;
  return n;
}

// The next retrace to begin after `t_us`.
inline constexpr uint64_t next_retrace_after(uint64_t t_us) {
  return retrace_start_us(retraces_begun(t_us) + 1);
}

inline constexpr bool in_retrace(uint64_t t_us) {
  const uint64_t n = retraces_begun(t_us);
  return n > 0 && t_us < retrace_start_us(n) + kRetraceLengthUs;
}

}  // namespace pc
