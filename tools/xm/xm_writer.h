#pragma once
// Writes FastTracker 2 XM modules: header, order list, packed patterns, instruments with volume
// and panning envelopes, 8- and 16-bit delta-coded samples with loops, linear frequency table.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace xm {

inline constexpr uint8_t kNoteOff = 97;

struct Cell {
  uint8_t note = 0;        // 0 none, 1..96 (1 = C-0), 97 key off
  uint8_t instrument = 0;  // 0 none, 1..128
  uint8_t volume = 0;      // volume column byte as XM stores it (0x10..0x50 set volume, ...)
  uint8_t effect = 0;      // effect number (0x0..0x23 as XM numbers them)
  uint8_t param = 0;
  bool operator==(const Cell&) const = default;
};

struct Pattern {
  uint16_t rows = 64;
  std::vector<Cell> cells;  // rows * channels, row-major
  Pattern() = default;
  Pattern(uint16_t row_count, uint16_t channels) : rows(row_count), cells(size_t(row_count) * channels) {}
  Cell& at(int row, int channel, int channels) {
    return cells[size_t(row) * size_t(channels) + size_t(channel)];
  }
};

struct Envelope {
  std::vector<std::pair<uint16_t, uint16_t>> points;  // (tick, value 0..64), at most 12
  bool enabled = false;
  bool sustain_enabled = false;
  bool loop_enabled = false;
  uint8_t sustain_point = 0;
  uint8_t loop_start = 0;
  uint8_t loop_end = 0;
};

enum class LoopType : uint8_t { none = 0, forward = 1, ping_pong = 2 };

struct Sample {
  std::string name;
  std::vector<int16_t> data;  // signed samples; written as 16-bit unless `sixteen_bit` is off
  bool sixteen_bit = true;    // off: data values are taken >> 8 and written as 8-bit
  LoopType loop = LoopType::none;
  uint32_t loop_start = 0;   // in samples
  uint32_t loop_length = 0;  // in samples
  uint8_t volume = 64;       // 0..64
  int8_t finetune = 0;       // -128..127
  uint8_t panning = 128;     // 0..255
  int8_t relative_note = 0;  // semitones relative to C-4 at 8363 Hz
};

struct Instrument {
  std::string name;
  std::vector<Sample> samples;               // at most 16
  std::array<uint8_t, 96> note_to_sample{};  // sample index for each note
  Envelope volume_envelope;
  Envelope panning_envelope;
  uint8_t vibrato_type = 0, vibrato_sweep = 0, vibrato_depth = 0, vibrato_rate = 0;
  uint16_t fadeout = 0;
};

struct Module {
  std::string name;  // at most 20 characters
  std::string tracker = "quillmar songc";
  uint16_t channels = 8;  // even, 2..32
  uint16_t restart_position = 0;
  uint16_t speed = 6;    // ticks a row
  uint16_t tempo = 125;  // beats per minute
  bool linear_frequencies = true;
  std::vector<uint8_t> orders;  // pattern numbers
  std::vector<Pattern> patterns;
  std::vector<Instrument> instruments;
};

std::vector<uint8_t> write(const Module& module);
// Writes the file; throws std::runtime_error naming the file when it cannot.
void write_file(const Module& module, const std::string& path);

}  // namespace xm
