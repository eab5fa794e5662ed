#pragma once
// The song language: a song source (see assets/songs/README.md) is parsed into a Song, whose
// sections are laid end to end in the order list, echoes derived, and the result cut into XM
// patterns with the instruments synthesised.
#include <map>
#include <string>
#include <vector>

#include "songc/synth.h"
#include "xm/xm_writer.h"

namespace songc {

struct Song {
  struct Channel {
    std::string name;
    int pan = -1;       // 0..255 written with every note, or -1: the sample's own panning
    bool drum = false;  // not transposed by `like`
  };
  struct KitEntry {
    int instrument = 0;  // 1-based
    int note = 49;
    int volume = -1;  // 0..64, or -1: the sample's own volume
  };
  struct Text {  // a source text with the line it starts on
    std::string text;
    int line = 0;
  };
  struct Line {
    Text source;
    int transpose = 0;
  };
  struct Section {
    std::string name;
    int rows = 64;
    int line = 0;
    std::map<size_t, Line> lines;  // by channel
  };
  struct Echo {
    size_t from = 0, to = 0;
    int delay_rows = 3;
    double volume = 0.5;
    int transpose = 0;
  };

  std::string file;
  std::string title;
  int tempo = 125;
  int speed = 6;
  int global_volume = -1;  // 0..64 written on the first row, or -1
  double gain = 1.0;       // scales every volume: sample volumes and volume-column settings
  std::vector<Channel> channels;
  std::vector<InstrumentDef> instruments;
  std::vector<int> instrument_lines;
  std::map<char, KitEntry> kit;
  std::map<std::string, Text> phrases;
  std::vector<Section> sections;
  std::vector<size_t> order;  // section indices
  std::vector<Echo> echoes;

  int channel_index(const std::string& name) const;     // -1 if none
  int instrument_index(const std::string& name) const;  // 1-based, 0 if none
  int section_index(const std::string& name) const;     // -1 if none
};

// Reads a song source's text as it stands on disk; a file that cannot be opened is a SongError
// that names it.
std::string read_song_source(const std::string& path);

// Parses a song source; errors are SongError with "file:line: " in front.
Song parse_song(const std::string& text, const std::string& file);

// Expands one channel line of a section into its cells (rows of them).
std::vector<xm::Cell> expand_line(const Song& song, const Song::Line& line, int rows, bool drum);

// What the notation says beside the cells: which section each order entry plays, on which
// channels it writes nothing at all (no line, or a line without a note, hold or key off), and
// the warnings the compiler gives ("file:line: warning: ...").
struct Layout {
  std::vector<std::string> entry_sections;  // by order entry
  // [entry][channel]: the row from which the channel should be silent, or -1 where the entry
  // writes on it (an echo's channel is empty where its own line and its source's are; it falls
  // silent once the delay has passed)
  std::vector<std::vector<int>> empty_from_row;
  std::vector<std::string> warnings;
};

// The pattern cells of the whole song, order entry after order entry (rows x channels each).
// A channel left empty by an entry is silenced at the entry's start.
std::vector<xm::Pattern> song_timeline(const Song& song, Layout* layout = nullptr);

// The module: patterns (identical ones shared), order list, instruments synthesised.
xm::Module compile_song(const Song& song, Layout* layout = nullptr);

// When each order entry starts and how long the song plays, from its speed and tempo and the
// speed and tempo commands on its way.
struct SongTiming {
  std::vector<double> entry_start_seconds;
  std::vector<double> row_seconds_at_entry_start;
  double total_seconds = 0;
  uint32_t total_rows = 0;
};
SongTiming song_timing(const xm::Module& module);

}  // namespace songc
