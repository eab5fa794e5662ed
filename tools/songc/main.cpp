// songc: compiles a song source into an XM module.
//   songc <song source> <module.xm>   writes the module
//   songc --full-rate <song> <out.xm> every sample at 44.1 kHz in 16 bits (a reference to measure against)
//   songc --timing <song source>      prints when each order entry starts and the length
#include <cstdio>
#include <string>

#include "songc/song.h"

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "--timing") {
      const songc::Song song = songc::parse_song(songc::read_song_source(argv[2]), argv[2]);
      xm::Module m;
      m.channels = uint16_t(song.channels.size() + song.channels.size() % 2);
      m.speed = uint16_t(song.speed), m.tempo = uint16_t(song.tempo);
      songc::Layout layout;
      m.patterns = songc::song_timeline(song, &layout);
      for (size_t i = 0; i < m.patterns.size(); ++i) m.orders.push_back(uint8_t(i));
      const songc::SongTiming t = songc::song_timing(m);
      for (size_t i = 0; i < t.entry_start_seconds.size(); ++i)
        std::printf("entry %2zu  %-12s %7.3f s  row %.4f s\n", i, layout.entry_sections[i].c_str(),
                    t.entry_start_seconds[i], t.row_seconds_at_entry_start[i]);
      std::printf("length %.3f s, %u rows, %zu entries, %zu channels\n", t.total_seconds, t.total_rows,
                  t.entry_start_seconds.size(), size_t(m.channels));
      return 0;
    }
    const bool full_rate = argc == 4 && std::string(argv[1]) == "--full-rate";
    if (argc != 3 && !full_rate) {
      std::fprintf(
          stderr,
          "usage: songc [--full-rate] <song source> <module.xm>\n       songc --timing <song source>\n");
      return 2;
    }
    if (full_rate) ++argv, songc::store_at_full_rate(true);
    const songc::Song song = songc::parse_song(songc::read_song_source(argv[1]), argv[1]);
    songc::Layout layout;
    const xm::Module module = songc::compile_song(song, &layout);
    for (const std::string& w : layout.warnings) std::fprintf(stderr, "songc: %s\n", w.c_str());
    xm::write_file(module, argv[2]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "songc: %s\n", e.what());
    return 1;
  }
}
