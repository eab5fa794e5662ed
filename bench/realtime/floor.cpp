// realtime-floor: the least a program that plays the disk's music in time with a 70 Hz card
// must do, to measure the desktop program against. It wakes on an absolute clock at the card's
// 70.086 Hz and at each wake mixes, through libmikmod, the sound that one frame plays (16-bit
// stereo at 44.1 kHz, into a buffer nobody hears). It runs until it is stopped.
//   realtime-floor MODULE.xm [ORDER]
#include <mikmod.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: realtime-floor MODULE.xm [ORDER]\n");
    return 2;
  }
  MikMod_RegisterDriver(&drv_nos);
  MikMod_RegisterLoader(&load_xm);
  md_mixfreq = 44100;
  md_mode = DMODE_16BITS | DMODE_STEREO | DMODE_SOFT_MUSIC;
  if (MikMod_Init("")) {
    std::fprintf(stderr, "realtime-floor: %s\n", MikMod_strerror(MikMod_errno));
    return 1;
  }
  MODULE* module = Player_Load(argv[1], 64, 0);
  if (!module) {
    std::fprintf(stderr, "realtime-floor: cannot load %s: %s\n", argv[1], MikMod_strerror(MikMod_errno));
    return 1;
  }
  module->wrap = 1;  // plays on for as long as it is measured
  Player_Start(module);
  if (argc == 3) Player_SetPosition(UWORD(std::atoi(argv[2])));
  constexpr long kFrameNs = 1'000'000'000'000LL / 70086;  // 1 / 70.086 Hz
  std::vector<SBYTE> buffer(4 * 44100 / 70 + 64);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  double owed = 0;  // bytes of sound due, to the byte
  for (;;) {
    next.tv_nsec += kFrameNs;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    owed += 44100.0 * 4 / 70.086;
    const ULONG bytes = ULONG(owed) & ~3u;
    owed -= bytes;
    VC_WriteBytes(buffer.data(), bytes);
  }
}
