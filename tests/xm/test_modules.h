#pragma once
// Small modules for tests, made with the XM writer: one looping sine instrument and patterns
// whose rows the test fills in.
#include <cmath>
#include <cstdint>
#include <string>

#include "xm/xm_writer.h"

namespace testmod {

// A looped sine wave of `period` samples, 16-bit, at the given amplitude.
inline xm::Sample sine_sample(uint32_t period = 64, int16_t amplitude = 20000) {
  xm::Sample s;
  s.name = "sine";
  s.data.resize(period * 4);
  for (size_t i = 0; i < s.data.size(); ++i)
    s.data[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * double(i) / period)));
  s.loop = xm::LoopType::forward;
  s.loop_start = 0;
  s.loop_length = uint32_t(s.data.size());
  return s;
}

inline xm::Instrument sine_instrument() {
  xm::Instrument ins;
  ins.name = "sine";
  ins.samples.push_back(sine_sample());
  return ins;
}

// `orders` entries, each its own pattern of `rows` rows, with a note on channel 0 at row 0 of
// every pattern (so every pattern sounds and the tempo reaches the mixer from the first row).
inline xm::Module song(int orders, uint16_t rows = 16, uint16_t channels = 4) {
  xm::Module m;
  m.name = "test song";
  m.channels = channels;
  for (int i = 0; i < orders; ++i) {
    xm::Pattern p(rows, channels);
    p.at(0, 0, channels) = xm::Cell{49, 1, 0, 0, 0};  // C-4, instrument 1
    m.patterns.push_back(p);
    m.orders.push_back(uint8_t(i));
  }
  m.instruments.push_back(sine_instrument());
  return m;
}

inline xm::Cell& cell(xm::Module& m, int pattern, int row, int channel) {
  return m.patterns[size_t(pattern)].at(row, channel, m.channels);
}

}  // namespace testmod
