// song-render: plays a module through libmikmod as the disk does, writes the mix as a WAV and
// prints what the three players make of it.
//   song-render <module.xm> [out.wav]
#include <cstdio>

#include "players.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: song-render <module.xm> [out.wav]\n");
    return 2;
  }
  const songs::MikmodRun run = songs::play_mikmod(argv[1]);
  if (!run.loaded) {
    std::fprintf(stderr, "song-render: %s: %s\n", argv[1], run.error.c_str());
    return 1;
  }
  const songs::PlayerInfo mpt = songs::probe_openmpt(argv[1]), xmp = songs::probe_xmp(argv[1]);
  const songs::Levels lv = songs::measure(run.stereo);
  std::printf("%s: %d channels, %d orders; mikmod %.2f s, openmpt %.2f s (%d messages), xmp %.2f s\n",
              argv[1], run.channels, run.positions, run.seconds, mpt.seconds, mpt.messages, xmp.seconds);
  std::printf("peak %.2f dBFS, rms %.2f dB, longest silence %.2f s\n", lv.peak_dbfs, lv.rms_db,
              lv.longest_silence_seconds);
  if (!mpt.log.empty()) std::printf("openmpt says:\n%s", mpt.log.c_str());
  if (argc > 2) songs::write_wav(argv[2], run.stereo);
  return 0;
}
