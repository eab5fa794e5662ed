#pragma once
// The simulated PC: virtual time from 0 that runs as fast as the CPU allows, keys from a script,
// and what a person would have seen and heard captured to files: the pictures of chosen
// retraces as PNG, the sound as WAV, the console bytes as written, and a log of events.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pc.h"

namespace sim {

struct Options {
  std::string keys;        // --keys: comma-separated TIME:KEY
  double until_s = -1;     // --until: end the run at this virtual time (< 0: never)
  std::string frames;      // --frames: retrace numbers and ranges A-B, A-B/K
  std::string out_dir;     // --out: folder of the frame captures
  std::string wav_path;    // --wav: everything the card played
  std::string log_path;    // --log: one JSON object a line
  bool no_card = false;    // --no-card: sound_init fails
};

class SimHost final : public pc::Host, public pc::AudioOut {
 public:
  // Throws std::invalid_argument with a one-line reason for a bad key script or frame list.
  explicit SimHost(const Options& options);
  ~SimHost() override;

  void install();  // becomes the machine's host and sound card output
  // Writes the exit event and closes the captures.
  void finish(int exit_status);

  const std::string& console_output() const;  // every byte the program wrote
  const std::vector<std::string>& log_lines() const;  // the log, also kept when no --log file
  uint64_t retraces() const;                   // retraces begun so far

  // pc::Host
  pc::HostKind kind() const override { return pc::HostKind::simulated; }
  void console_write(const void* bytes, size_t count) override;
  bool console_key_waiting() override;
  uint8_t console_read_key() override;
  uint8_t keyboard_data_port() override;
  void pause_ms(uint32_t milliseconds) override;
  uint64_t time_us() override;
  void disable_interrupts() override;
  void enable_interrupts() override;
  uint8_t input_status() override;
  void mode_set(pc::VideoMode mode) override;
  void log(const char* event, std::initializer_list<pc::LogField> fields) override;

  // pc::AudioOut
  bool open(uint32_t rate_hz) override;
  void close() override;
  uint32_t queued_bytes() override;
  void queue(const void* bytes, uint32_t count) override;
  void set_timer_handler(TimerHandler handler, void* context) override;

 private:
  struct State;
  State* state_;
};

// quillmar-sim's command line: parses it, runs the program on a SimHost and returns the exit
// status (2 for a bad command line, 3 when --until ended the run).
int sim_main(int argc, char** argv);

}  // namespace sim
