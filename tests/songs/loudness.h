#pragma once
// The whole mix of a built module as a loudness meter reads it: true peak (4x oversampled),
// loudness every 3 s, loudness range, and the clicks of the mix in both players.
#include <cstdint>
#include <string>
#include <vector>

namespace songs {

// Mean K-weighted power of both channels over each `step_frames` frames (the last partial step
// dropped); -0.691 + 10 log10 of a mean of these is loudness in LUFS.
std::vector<double> k_weighted_power(const std::vector<int16_t>& stereo, size_t step_frames);

// The largest magnitude of the signal between its samples too, from a 4x oversampled copy
// (a 48-tap windowed sinc a phase), in dBTP.
double true_peak_dbtp(const std::vector<int16_t>& stereo);

// Loudness of each 3 s stretch from the start (LUFS, ungated; the last stretch may be shorter
// and is dropped under a second).
std::vector<double> loudness_curve(const std::vector<int16_t>& stereo, double every_seconds = 3);

// Loudness range, LU: the spread from the 10th to the 95th percentile of the 3 s loudness taken
// every 0.1 s, gated at -70 LUFS and at 20 LU under their own mean.
double loudness_range(const std::vector<int16_t>& stereo);

struct MixReport {
  double seconds = 0;
  double lufs = -200, range_lu = 0, true_peak_dbtp = -200;
  std::vector<double> curve;  // every 3 s
  int clicks_mikmod = 0, clicks_openmpt = 0;
};
// The module's whole mix in libmikmod as the disk plays it (loudness, peaks, clicks) and in
// libopenmpt (clicks).
MixReport analyse_mix(const std::string& module_path);

}  // namespace songs
