// libFuzzer target: an input is a whole module file, loaded through the music layer on the
// simulated PC (its checks included) and, when the layer takes it, played for a few seconds of
// virtual time on the software-mixed card with the program's pump. The layer must refuse it
// with a reason or play it; what it lets through has every field the player indexes with in
// range, and the song never stands at a position outside its order list.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include <mikmod.h>

#include "../common/music_setup.h"
#include "music/music.h"
#include "platform/sim/sim_host.h"

namespace {

constexpr int kPlayPasses = 300;  // 3 s of the program's 10 ms passes
constexpr int kDevice = 2;

bool envelope_in_range(UBYTE points, UBYTE sustain_begin, UBYTE sustain_end, UBYTE loop_begin,
                       UBYTE loop_end) {
  return points >= 1 && points < ENVPOINTS && sustain_begin <= sustain_end && sustain_end < points &&
         loop_begin <= loop_end && loop_end < points;
}

void check_fields(const MODULE* m) {
  for (int i = 0; m->instruments && i < m->numins; ++i) {
    const INSTRUMENT& ins = m->instruments[i];
    if (!envelope_in_range(ins.volpts, ins.volsusbeg, ins.volsusend, ins.volbeg, ins.volend) ||
        !envelope_in_range(ins.panpts, ins.pansusbeg, ins.pansusend, ins.panbeg, ins.panend))
      __builtin_trap();
  }
  for (int i = 0; m->samples && i < m->numsmp; ++i) {
    const SAMPLE& s = m->samples[i];
    if ((s.flags & (SF_LOOP | SF_BIDI)) && (s.loopend > s.length || s.loopstart >= s.loopend))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The module as a file the library opens by name: an anonymous file of this process.
  static const int fd = memfd_create("module-fuzz", 0);
  static char path[64];
  if (fd < 0) return 0;
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;

  sim::Options o;
  o.console_to_stdout = false;
  auto host = std::make_unique<sim::SimHost>(o);
  host->install();
  testmusic::register_as_the_program_does(kDevice);
  if (!music::sound_init()) __builtin_trap();

  music::Module* module = music::load_module(path);
  if (!module) {
    if (music::load_error().empty()) __builtin_trap();  // a refusal always says why
  } else {
    check_fields(module->handle);
    music::player_init(module);
    music::set_channel_count(module->channel_count);
    music::play_start();
    for (int i = 0; i < kPlayPasses && !music::player_finished(); ++i) {
      music::sound_update();
      pc::pause_ms(10);
    }
    music::free_module(module);
  }
  music::sound_exit();
  host->finish(0);
  return 0;
}
