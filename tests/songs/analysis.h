#pragma once
// A built module measured channel by channel in libmikmod (what the listener hears) against
// libopenmpt: when notes start, how held chords keep their level, what sounds where the notation
// is empty, clicks, panning; and the whole mix: peak, loudness, the level of each section.
#include <cstdint>
#include <string>
#include <vector>

namespace songs {

// What the song source says happens when, from the compiler's own view of it.
struct SongMap {
  struct Note {
    int channel = 0;
    int entry = 0, row = 0;
    double delay_seconds = 0;  // a note delay (EDx) after the row's start
    double seconds = 0;        // from the start, by the module's own tempo
    bool pitched = false;      // a pitched instrument (not a drum)
    bool slide = false;        // tone portamento: a held voice changing pitch
  };
  struct Span {  // a stretch where the notation leaves a channel empty
    int channel = 0;
    int entry = 0, row = 0;  // where it starts
    int end_entry = 0;       // the entry after it (the entry count at the song's end)
    double from = 0, to = 0;
    std::string section;
  };
  std::vector<std::string> channel_names;
  std::vector<std::string> entry_sections;
  std::vector<double> entry_start_seconds;
  double total_seconds = 0;
  std::vector<Note> notes;
  std::vector<Span> empty_spans;
  std::vector<std::string> warnings;
  std::vector<uint8_t> module_bytes;  // the module the source compiles to
};
// Throws songc::SongError for a bad source.
SongMap map_song(const std::string& song_path);

struct ChannelReport {
  std::string name;
  int onsets = 0;             // pitched onsets compared
  double worst_onset_ms = 0;  // libmikmod minus libopenmpt, the largest in size
  double worst_onset_at = 0;  // seconds
  int chord_changes = 0;
  double deepest_dip_db = 0;  // libmikmod against libopenmpt after a chord change (<= 0)
  double deepest_dip_at = 0;
  double longest_empty_sound_s = 0;  // sound where the notation is empty, in libmikmod
  double longest_empty_sound_at = 0;
  int clicks_mikmod = 0, clicks_openmpt = 0;
  double balance_mikmod_db = 0, balance_openmpt_db = 0;  // left over right
  double level_offset_db = 0;                            // median libmikmod minus libopenmpt level
  double level_spread_db = 0;                            // 90th percentile of the difference from that median
  bool sounds = false;
};

struct SectionLevel {
  int entry = 0;
  std::string section;
  double from = 0, to = 0;
  double lufs = -200;
};

struct SongReport {
  double seconds = 0;  // libmikmod's length of the song
  size_t module_bytes = 0;
  double peak_dbfs = -200;
  double lufs = -200;  // integrated, K-weighted and gated
  std::vector<SectionLevel> sections;
  std::vector<ChannelReport> channels;
  int clicks_mikmod = 0, clicks_openmpt = 0;          // summed over the channels alone
  int mix_clicks_mikmod = 0, mix_clicks_openmpt = 0;  // in the whole mix
  double worst_onset_ms = 0, deepest_dip_db = 0, longest_empty_sound_s = 0;
};

// Renders the module whole and each channel alone in both players and measures them.
SongReport analyse(const std::string& module_path, const SongMap& map);

// The measures, on 44,100 Hz interleaved stereo.
double integrated_lufs(const std::vector<int16_t>& stereo, size_t from_frame = 0, size_t to_frame = SIZE_MAX);
int count_clicks(const std::vector<int16_t>& stereo);
std::vector<size_t> click_frames(const std::vector<int16_t>& stereo);  // where each click starts

}  // namespace songs
