#pragma once
// The built modules as three players see them: libmikmod (what the disk plays with, mixed as the
// disk's music layer sets it up), libopenmpt and libxmp.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace songs {

struct MikmodRun {
  bool loaded = false;
  std::string error;
  int channels = 0;
  int positions = 0;
  double seconds = 0;           // until the player reports the end of the song
  std::vector<int16_t> stereo;  // interleaved, 44,100 Hz, the whole song
  // when each (position, row) was first reached, seconds from the start
  std::vector<std::pair<std::pair<int, int>, double>> rows;
};
MikmodRun play_mikmod(const std::string& path);

struct PlayerInfo {
  bool loaded = false;
  int messages = 0;  // warnings and errors the library logged while loading
  std::string log;
  int channels = 0;
  int orders = 0;
  double seconds = 0;
};
PlayerInfo probe_openmpt(const std::string& path);
PlayerInfo probe_xmp(const std::string& path);

struct Levels {
  double peak_dbfs = -200;
  double rms_db = -200;
  double longest_silence_seconds = 0;  // below -60 dBFS
  double silence_before_end_seconds = 0;
};
Levels measure(const std::vector<int16_t>& stereo, size_t from_frame = 0, size_t to_frame = SIZE_MAX);

std::vector<char> read_bytes(const std::string& path);

// The module with one channel alone: the other channels keep only the effects that steer the
// whole song (speed, tempo, jumps, breaks, global volume, pattern delays), so every player
// times it as it times the whole.
std::vector<char> solo_module(const std::vector<char>& xm, int channel);

// The whole song through libmikmod as the disk plays it, or through libopenmpt as it renders by
// default; 44,100 Hz interleaved stereo. Empty if the player cannot open the module.
struct Render {
  std::vector<int16_t> stereo;
  // when each (order entry, row) was first reached, seconds from the start (to 0.7 ms)
  std::map<std::pair<int, int>, double> rows;
  double at(int entry, int row) const;  // -1 if never reached
};
Render render_mikmod(const std::vector<char>& xm);
Render render_openmpt(const std::vector<char>& xm);

void write_wav(const std::string& path, const std::vector<int16_t>& stereo);

// The whole song through libmikmod in the pieces the disk's ring card asks for on the simulated
// PC (its 20,000-byte ring filled at once, then refilled at every retrace), either written as the
// pieces fall or through the card's writer, which keeps each tick's volume ramp whole.
enum class RingWrites { as_they_fall, through_the_cards_writer };
std::vector<int16_t> render_mikmod_ring_pieces(const std::vector<char>& xm, RingWrites how);

}  // namespace songs
