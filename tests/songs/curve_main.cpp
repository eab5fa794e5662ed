// song-curve: the loudness of modules every 3 s as the disk plays them (libmikmod, one write a
// tick), one line a module: its name, then LUFS figures. Any XM file will do, so a song of the
// disk can be set beside a tracker song from elsewhere.
//   song-curve <module> [module...]
#include <cstdio>
#include <string>

#include "analysis.h"
#include "loudness.h"
#include "players.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: song-curve <module> [module...]\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const songs::Render r = songs::render_mikmod(songs::read_bytes(argv[i]));
    if (r.stereo.empty()) {
      std::fprintf(stderr, "song-curve: %s: libmikmod cannot play it\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%s %.1f %.1f", argv[i], songs::integrated_lufs(r.stereo), songs::true_peak_dbtp(r.stereo));
    for (double v : songs::loudness_curve(r.stereo)) std::printf(" %.1f", v);
    std::printf("\n");
  }
  return status;
}
