#pragma once
// The whole mix of a built module as a loudness meter reads it: true peak (4x oversampled),
// loudness every 3 s, loudness range, and the clicks of the mix in both players.
#include <cstdint>
#include <string>
#include <vector>

#include "players.h"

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

// Each menu song's one late section (its last chorus, a key change, a solo): a run of order
// entries, named by their sections, and the choruses before it that it stands over.
struct LateSection {
  std::vector<std::string> entries;   // in order; the last run of them in the order list
  std::vector<std::string> choruses;  // every entry of these before the late section counts
};
// The late section of a module of the disk, by the module's file name (youreyes.xm, ...);
// none for the intro or a module from elsewhere.
const LateSection* late_section_of(const std::string& module_path);

// The height of the late section over the choruses: the late section's integrated loudness
// (K-weighted, gated, over all its entries at once) less the mean of the earlier choruses'
// integrated loudness (each entry on its own, the mean of their LUFS), and the same for the
// loudest 3 s (short-term) loudness in either.
struct Height {
  double from = 0, to = 0;      // the late section, seconds
  double lufs = -200;           // the late section's integrated loudness
  double choruses_lufs = -200;  // the mean of the earlier choruses'
  int choruses = 0;             // how many entries that mean is over
  double lu = 0;                // lufs - choruses_lufs
  double short_term_lu = 0;     // the loudest 3 s of the late section over the choruses' loudest
};
// `entry_sections` names the section each order entry plays, `entry_starts` when each entry
// starts in `stereo` (seconds). Throws std::runtime_error when the order list does not hold the
// late section or a chorus before it.
Height late_height(const std::vector<int16_t>& stereo, const std::vector<std::string>& entry_sections,
                   const std::vector<double>& entry_starts, const LateSection& late);

// The section of each order entry, from the song source (the compiler's ring-out entry last).
std::vector<std::string> entry_sections_of(const std::string& song_path);
// When each order entry first plays in a render (-1 for an entry never reached).
std::vector<double> entry_starts_of(const Render& render, size_t entries);

}  // namespace songs
