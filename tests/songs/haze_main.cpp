// song-haze: the haze in a built module's quiet passages against the same song with every sample
// at 44.1 kHz in 16 bits (what song-report prints of it, without the rest).
//   song-haze <module.xm> <song source> [<module.xm> <song source>...]
#include <cstdio>
#include <exception>

#include "haze.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: song-haze <module.xm> <song source> [<module.xm> <song source>...]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    try {
      std::printf("%s", argv[i]);
      songs::print_haze(songs::analyse_haze(argv[i], argv[i + 1]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "song-haze: %s\n", e.what());
      return 1;
    }
  }
  return 0;
}
