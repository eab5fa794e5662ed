// The module fuzz target's seeds: module_seeds FOLDER writes small modules into it, fair ones
// and the hostile ones of the tests.
#include <cstdio>
#include <fstream>
#include <string>

#include "../xm/hostile_modules.h"

namespace {

void put(const std::string& folder, const std::string& name, const hostile::Bytes& bytes) {
  std::ofstream f(folder + "/" + name + ".xm", std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "module_seeds: cannot write %s/%s.xm\n", folder.c_str(), name.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: module_seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  for (const hostile::Construct& c : hostile::never_ending()) put(folder, c.name, c.bytes);
  put(folder, "nested_loops", hostile::nested_loops());
  put(folder, "envelope_points_past_the_end", hostile::envelope_points_past_the_end());

  // A fair song: two instruments, 8-bit and ping-pong samples, envelopes, a key off, slides.
  xm::Module m = testmod::song(2, 16, 4);
  xm::Instrument second = testmod::sine_instrument();
  second.samples[0].sixteen_bit = false;
  second.samples[0].loop = xm::LoopType::ping_pong;
  second.volume_envelope.points = {{0, 64}, {8, 32}, {16, 48}, {32, 0}};
  second.volume_envelope.enabled = second.volume_envelope.sustain_enabled = true;
  second.volume_envelope.sustain_point = 2;
  second.panning_envelope.points = {{0, 0}, {16, 64}};
  second.panning_envelope.enabled = true;
  second.fadeout = 0x200;
  m.instruments.push_back(second);
  testmod::cell(m, 0, 2, 1) = xm::Cell{61, 2, 0x30, 0x1, 0x04};
  testmod::cell(m, 0, 6, 1) = xm::Cell{xm::kNoteOff, 0, 0, 0xA, 0x0F};
  testmod::cell(m, 1, 3, 2) = xm::Cell{37, 2, 0, 0x4, 0x48};
  testmod::cell(m, 1, 8, 0) = xm::Cell{0, 0, 0, 0xF, 0x03};
  put(folder, "fair_song", xm::write(m));
  return 0;
}
