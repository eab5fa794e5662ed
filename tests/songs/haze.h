#pragma once
// Haze in the quiet passages: a built module's mix in libmikmod beside the same song with every
// sample kept at 44.1 kHz in 16 bits, in the band above 12 kHz and in the floor between the
// partials.
#include <cstdint>
#include <string>
#include <vector>

namespace songs {

struct HazePassage {
  std::string name;         // "opening", "breakdown" or "ring-out", with the sections it covers
  double from = 0, to = 0;  // seconds
  double high_dbfs = -200, high_full_dbfs = -200;  // RMS of the band above 12 kHz
  double floor_db = -200, floor_full_db = -200;    // the floor between partials, 1-12 kHz
};

struct HazeReport {
  std::vector<HazePassage> passages;
  size_t full_rate_bytes = 0;  // the module with every sample at full rate
};

// The song's opening (its first order entry), its breakdowns (entries of sections named brk...)
// and its ring-out (its last entry), measured in libmikmod in the module as built and in the
// same source compiled at full rate. Throws songc::SongError for a bad source.
HazeReport analyse_haze(const std::string& module_path, const std::string& song_path);

// The two measures over frames [from, to) of 44,100 Hz interleaved stereo: the RMS of the band
// above 12 kHz in dBFS, and the floor between partials (each 4096-point spectrum's 20th
// percentile from 1 to 12 kHz, in dB of a full-scale sine, as a mean power over the spectra).
double band_above_12k_dbfs(const std::vector<int16_t>& stereo, size_t from, size_t to);
double floor_between_partials_db(const std::vector<int16_t>& stereo, size_t from, size_t to);

// The report as song-report prints it: a line a passage, both measures beside full rate.
void print_haze(const HazeReport& report);

}  // namespace songs
