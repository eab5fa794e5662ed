// song-clicks: where each channel alone clicks in libmikmod, with the cells of the rows around
// each click, to find which notes and effects the clicks come from.
//   song-clicks <song source> [channel name]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "analysis.h"
#include "players.h"
#include "songc/song.h"

namespace {

std::string cell_text(const xm::Cell& c) {
  char b[32];
  std::snprintf(b, sizeof b, "%02X %02X %02X %X%02X", c.note, c.instrument, c.volume, c.effect, c.param);
  return b;
}

}  // namespace

// Exits with 2 for wrong arguments and 1 when the source cannot be opened or something throws.
// Clicks that are found leave the exit code at 0.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: song-clicks <song source> [channel name]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "song-clicks: %s: cannot open the song source\n", argv[1]);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    const songc::Song song = songc::parse_song(ss.str(), argv[1]);
    const xm::Module m = songc::compile_song(song);
    const std::vector<uint8_t> bytes = xm::write(m);
    const std::vector<char> xm(bytes.begin(), bytes.end());
    for (size_t ch = 0; ch < song.channels.size(); ++ch) {
      if (argc > 2 && song.channels[ch].name != argv[2]) continue;
      const songs::Render r = songs::render_mikmod(songs::solo_module(xm, int(ch)));
      const std::vector<size_t> clicks = songs::click_frames(r.stereo);
      // The render is written out only when a channel is named, because in a run over several
      // channels each would overwrite the same file.
      if (argc > 2 && std::getenv("SONG_CLICKS_WAV"))
        songs::write_wav(std::getenv("SONG_CLICKS_WAV"), r.stereo);
      std::printf("%s: %zu clicks\n", song.channels[ch].name.c_str(), clicks.size());
      for (size_t f : clicks) {
        const double t = double(f) / 44100.0;
        // The row playing at the click is the one with the latest start not after t. When no row
        // has started by then, the entry stays -1 and no cells are printed.
        std::pair<int, int> at{-1, -1};
        double row_t = 0;
        for (const auto& [key, when] : r.rows)
          if (when <= t && when >= row_t) at = key, row_t = when;
        std::printf("  %8.3f s  entry %d row %d +%.1f ms:", t, at.first, at.second, (t - row_t) * 1000);
        if (at.first >= 0) {
          // Oldest first: the two rows before the click, then its own row.
          for (int back = 2; back >= 0; --back) {
            int e = at.first, row = at.second - back;
            // A negative row counts back from the end of the previous order entry: row 1 less 2 is
            // -1, which with 64 rows in that pattern becomes row 63. Entry 0 has nothing before
            // it, so those cells are left out.
            if (row < 0) {
              if (e == 0) continue;
              --e;
              row += m.patterns[m.orders[size_t(e)]].rows;
            }
            const xm::Pattern& p = m.patterns[m.orders[size_t(e)]];
            std::printf("  [%s]", cell_text(p.cells[size_t(row) * m.channels + ch]).c_str());
          }
        }
        std::printf("\n");
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "song-clicks: %s\n", e.what());
    return 1;
  }
  return 0;
}
