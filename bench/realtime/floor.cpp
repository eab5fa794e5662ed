// realtime-floor: the least a program that plays the disk's music in time with a 70 Hz card
// must do, to measure the desktop program against. It wakes on an absolute clock at the card's
// 70.086 Hz and at each wake mixes, through libmikmod, the sound that one frame plays (16-bit
// stereo at 44.1 kHz, into a buffer nobody hears). It runs until it is stopped.
//   realtime-floor MODULE.xm [ORDER [PASS_US [PIECE_US]]]
// With PASS_US it wakes that often instead (the menu's pass: 10000), mixing what the time since
// the wake before plays; with PIECE_US a second thread wakes that often too and copies a piece of
// sound of that length, as a sound device's thread does: the least the disk's own way of waking
// costs, with nothing else done.
#include <mikmod.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

void advance(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
}

// A sound device's thread: wakes once a piece and copies it.
[[noreturn]] void device_thread(long piece_ns) {
  const size_t bytes = size_t(44100.0 * 4 * double(piece_ns) / 1e9) & ~size_t(3);
  std::vector<char> from(bytes), to(bytes);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    advance(next, piece_ns);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    std::memcpy(to.data(), from.data(), bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: realtime-floor MODULE.xm [ORDER [PASS_US [PIECE_US]]]\n");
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
  if (argc >= 3) Player_SetPosition(UWORD(std::atoi(argv[2])));
  constexpr long kFrameNs = 1'000'000'000'000LL / 70086;  // 1 / 70.086 Hz
  const long pass_ns = argc >= 4 ? std::atol(argv[3]) * 1000 : kFrameNs;
  if (pass_ns <= 0 || pass_ns > 1'000'000'000) {
    std::fprintf(stderr, "realtime-floor: PASS_US must be 1 to 1000000\n");
    return 2;
  }
  if (argc == 5) {
    const long piece_ns = std::atol(argv[4]) * 1000;
    if (piece_ns <= 0 || piece_ns > 1'000'000'000) {
      std::fprintf(stderr, "realtime-floor: PIECE_US must be 1 to 1000000\n");
      return 2;
    }
    std::thread(device_thread, piece_ns).detach();
  }
  const double bytes_a_pass = 44100.0 * 4 * double(pass_ns) / 1e9;
  std::vector<SBYTE> buffer(size_t(bytes_a_pass) + 64);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  double owed = 0;  // bytes of sound due, to the byte
  for (;;) {
    advance(next, pass_ns);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    owed += bytes_a_pass;
    const ULONG bytes = ULONG(owed) & ~3u;
    owed -= bytes;
    VC_WriteBytes(buffer.data(), bytes);
  }
}
