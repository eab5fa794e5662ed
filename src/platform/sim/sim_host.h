#pragma once
// The simulated PC: virtual time from 0 that runs as fast as the CPU allows, keys from a script,
// and what a person would have seen and heard captured to files: the pictures of chosen
// retraces as PNG, the sound as WAV, the console bytes as written, and a log of events.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/pc.h"
#include "platform/sim/video_writer.h"

namespace sim {

struct Options {
  std::string keys;                // --keys: comma-separated TIME:KEY
  double until_s = -1;             // --until: end the run at this virtual time (< 0: never)
  std::string frames;              // --frames: retrace numbers and ranges A-B, A-B/K
  std::string out_dir;             // --out: folder of the frame captures
  std::string wav_path;            // --wav: everything the card played
  std::string log_path;            // --log: one JSON object a line
  bool no_card = false;            // --no-card: sound_init fails
  VideoOptions video;              // --video, --video-size, --video-fps, ...: a recording of the run
  uint64_t* run_end_us = nullptr;  // when set, run() leaves there the virtual time the run ended at
  // Console bytes also go to standard output (quillmar-sim); tests turn it off and read
  // console_output() instead.
  bool console_to_stdout = true;
};

// --- the scripts of the command line ----------------------------------------------------------
// A key script as the keyboard delivers it: console bytes and the codes port 60h shows, each
// list in time order.
struct ScriptedByte {
  uint64_t time_us = 0;
  uint8_t byte = 0;
};
struct ScriptedCode {
  uint64_t time_us = 0;
  uint8_t code = 0;
};
struct KeyScript {
  std::vector<ScriptedByte> bytes;
  std::vector<ScriptedCode> codes;
};
inline constexpr uint64_t kKeyHoldUs = 100000;  // a scripted key is released 0.1 s after its press

// Each throws std::invalid_argument with a one-line reason.
KeyScript parse_key_script(const std::string& script);
uint64_t parse_seconds_us(const std::string& text);  // "12", "0.25": seconds as microseconds

struct FrameRange {
  uint64_t first = 0, last = 0, step = 1;
};
struct FrameList {
  std::vector<FrameRange> ranges;
  bool contains(uint64_t retrace) const;
};
FrameList parse_frame_list(const std::string& list);

// Parses quillmar-sim's arguments (argv[0] is the program). False with a one-line reason in
// `error` for a bad command line.
bool parse_command_line(int argc, char** argv, Options& options, std::string& error);
// The exit status of a run that could not write a capture or standard output in full.
inline constexpr int kOutputFailedStatus = 4;
extern const char* const kUsage;

// --- the machine ---------------------------------------------------------------------------------
class SimHost final : public pc::Host, public pc::AudioOut {
 public:
  // Throws std::invalid_argument with a one-line reason for a bad key script or frame list, and
  // std::runtime_error when a capture file or folder cannot be created.
  explicit SimHost(const Options& options);
  ~SimHost() override;

  // Powers the machine on (a fresh VGA card in text mode) and becomes its host and sound card.
  void install();
  // Writes the exit event and closes the captures (the pending picture, the sound played up to
  // now, the log).
  void finish(int exit_status);
  // A capture file, a picture or standard output could not be written in full (told on stderr).
  bool output_failed() const;

  // Moves virtual time forward to `t_us` as a pause would (a test's way to stand at a chosen
  // microsecond); earlier times leave it where it is.
  void advance_to(uint64_t t_us);

  const std::string& console_output() const;          // every byte the program wrote
  const std::vector<std::string>& log_lines() const;  // the log, also kept when no --log file
  uint64_t retraces() const;                          // retraces begun so far
  uint64_t played_bytes() const;                      // bytes the card has played (silence included)
  uint64_t frames_written() const;                    // PNG captures written
  bool recording_failed() const;                      // the --video file could not be written whole
  uint64_t now_us() const;                            // virtual time now

  // pc::Host
  void console_write(const void* bytes, size_t count) override;
  bool console_key_waiting() override;
  uint8_t console_read_key() override;
  uint8_t keyboard_data_port() override;
  void pause_ms(uint32_t milliseconds) override;
  uint64_t time_us() override;
  void disable_interrupts() override;
  void enable_interrupts() override;
  uint8_t input_status() override;
  void before_mode_set(pc::VideoMode mode) override;
  void mode_set(pc::VideoMode mode) override;
  void log(const char* event, std::initializer_list<pc::LogField> fields) override;

  // pc::AudioOut
  bool open(uint32_t rate_hz) override;
  void close() override;
  uint32_t queued_bytes() override;
  void queue(const void* bytes, uint32_t count) override;
  void set_timer_handler(TimerHandler handler, void* context) override;
  void discard_queued() override;

 private:
  struct State;
  State* state_;
};

// Runs `program` on a fresh SimHost made from `options`: the exit status is the program's, 3
// when the run was over (--until, or a wait for a key that can never come), 2 when the options
// are unusable (the reason on standard error). The captures are written in every case.
int run(const Options& options, const std::function<int()>& program);

// --video-jobs above 1: the run with its picture encoded in segments by processes of their own
// (`run_length_us` is the run's length, from a run without captures); -1 when the run is too
// short for more than one segment (nothing started), else the run's exit status.
int run_video_jobs(const Options& options, const std::function<int()>& program, uint64_t run_length_us);

// quillmar-sim's command line: parses it, runs `program` on a SimHost and returns the exit
// status (2 for a bad command line, 3 when --until ended the run).
int sim_main(int argc, char** argv, const std::function<int()>& program);

}  // namespace sim
