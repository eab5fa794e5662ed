// The simulated PC. Virtual time moves only inside platform calls: a pause, a wait for a key, or
// a poll of the retrace status that would otherwise spin. As it moves the host latches the start
// address at each retrace, takes the pictures asked for, runs the sound card's timer and plays
// the card's queue into the WAV capture.
#include "platform/sim/sim_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/file_kind.h"
#include "platform/frame_clock.h"
#include "platform/log_line.h"
#include "platform/realtime.h"
#include "platform/sim/captures.h"
#include "platform/sim/video_writer.h"

namespace sim {
namespace {

constexpr uint64_t kNever = UINT64_MAX;
// Calls of a poll (clock, key status, port 60h) at one instant before the host calls it a hang.
constexpr uint64_t kSpinLimit = 50'000'000;

SimHost* g_installed = nullptr;

std::string format_ms(uint64_t us) {
  char buf[32];
  if (us % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64, us / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%03" PRIu64, us / 1000, us % 1000);
    size_t n = std::char_traits<char>::length(buf);
    while (buf[n - 1] == '0') buf[--n] = 0;
  }
  return buf;
}

}  // namespace

struct SimHost::State {
  Options options;
  KeyScript keys;
  FrameList frames;
  bool capture_frames = false;
  uint64_t until_us = kNever;

  uint64_t now_us = 0;
  pc::FrameClock clock{pc::vga()};  // the retraces, the latch, the picture still to take, the reads of 3DAh
  bool finished = false;

  // a poll loop that lets no time pass
  uint64_t spin_at_us = kNever;
  uint64_t spin_count = 0;

  std::string console;
  size_t next_byte = 0;                      // keys.bytes[next_byte] is the next byte to read
  size_t codes_shown = 0;                    // keys.codes[codes_shown - 1] is in port 60h (0: none yet)
  uint64_t last_empty_key_poll_us = kNever;  // when the console was last polled and had nothing

  std::vector<std::string> log_lines;
  int log_fd = -1;  // each line goes out in one write: a run killed mid-way leaves whole lines
  bool log_failed = false;

  // the sound card
  bool card_open = false;
  uint32_t rate_hz = 44100;
  bool rate_taken = false;
  uint64_t open_us = 0;
  uint64_t frames_played = 0;  // since open
  uint64_t bytes_played = 0;   // since power-on
  std::vector<uint8_t> queue;
  size_t queue_head = 0;
  pc::CardTimer timer;  // the card's timer handler, and the interrupt mask over it
  WavWriter wav;

  std::vector<uint8_t> rgb =
      std::vector<uint8_t>(size_t(pc::kTextWidth) * pc::kTextHeight * 3);  // the larger of the two
  uint64_t frames_written = 0;
  bool capture_error_reported = false;
  std::unique_ptr<VideoWriter> video;  // --video: every retrace's picture and all the sound
  bool video_failed = false;
  bool output_failed = false;  // a capture or standard output lost something: the run fails

  void spin_check() {
    if (spin_at_us != now_us) {
      spin_at_us = now_us;
      spin_count = 0;
      return;
    }
    if (++spin_count == kSpinLimit) {
      std::fprintf(stderr,
                   "quillmar-sim: at %s ms the program keeps polling without letting virtual time pass "
                   "(a wait needs a pause); ending the run\n",
                   format_ms(now_us).c_str());
      throw pc::RunOver{};
    }
  }

  void take_picture() {
    const uint64_t n = clock.take_pending_picture();
    if (n && video) video->picture(n, pc::vga());
    if (!n || !capture_frames || !frames.contains(n)) return;
    // A text screen is 640 x 400, as the card draws its glyphs; the graphics modes 320 x 400.
    const pc::VgaModel& card = pc::vga();
    const bool text = card.mode == pc::VideoMode::text;
    if (text)
      card.text.render_colour(rgb.data(), pc::cursor_lit(n), 3);
    else if (!card.scan_out_rgb(rgb.data()))
      return;
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06" PRIu64 ".png", n);
    std::string error;
    if (write_png_rgb((std::filesystem::path(options.out_dir) / name).string(), rgb.data(),
                      text ? pc::kTextWidth : pc::kScreenWidth, text ? pc::kTextHeight : pc::kScreenHeight,
                      error)) {
      ++frames_written;
    } else {
      output_failed = true;
      if (!capture_error_reported) {
        capture_error_reported = true;
        std::fprintf(stderr, "quillmar-sim: %s\n", error.c_str());
      }
    }
  }

  // Plays the card up to now. While a timer handler is set, only up to its last call: the
  // handler may be the one that feeds the card, and it has not yet seen the time since.
  void drain(bool to_now) {
    if (!card_open) return;
    const uint64_t t = (timer.has_handler() && !to_now) ? std::min(now_us, timer.last_tick_us()) : now_us;
    if (t < open_us) return;
    const uint64_t due = (t - open_us) * rate_hz / 1000000;
    if (due <= frames_played) return;
    const uint64_t bytes = (due - frames_played) * 4;
    frames_played = due;
    bytes_played += bytes;
    const uint64_t have = queue.size() - queue_head;
    const uint64_t take = std::min(have, bytes);
    const uint8_t* played = queue.data() + queue_head;
    wav.write(played, size_t(take));
    wav.write_silence(size_t(bytes - take));
    queue_head += size_t(take);
    // the recording last: a full disk (an exception) leaves the WAV and the queue in order
    if (video)
      video->sound(open_us * rate_hz / 1000000 + (due - bytes / 4), rate_hz, played, size_t(take),
                   size_t(bytes - take));
    if (queue_head == queue.size()) {
      queue.clear();
      queue_head = 0;
    } else if (queue_head > 65536 && queue_head * 2 > queue.size()) {
      queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(queue_head));
      queue_head = 0;
    }
  }

  [[noreturn]] void run_over() {
    if (until_us != kNever && now_us < until_us) advance_to(until_us);
    throw pc::RunOver{};
  }

  void advance_to(uint64_t target) {
    if (timer.in_tick() || target <= now_us) return;
    if (target > until_us) {
      advance_to(until_us);
      throw pc::RunOver{};
    }
    if (clock.pending_picture()) take_picture();  // time moves on: the retrace's picture is complete
    while (now_us < target) {
      uint64_t next = target;
      next = std::min(next, pc::next_retrace_after(now_us));
      const bool ticking = timer.ticking();
      if (ticking) next = std::min(next, pc::CardTimer::next_tick_after(now_us));
      now_us = next;
      if (ticking) timer.tick(now_us);
      drain(false);
      if (clock.reach(now_us) && now_us < target) take_picture();
    }
  }

  void append_log(const std::string& line) {
    log_lines.push_back(line);
    if (log_fd < 0 || log_failed) return;
    const std::string whole = line + '\n';
    size_t done = 0;
    while (done < whole.size()) {
      const ssize_t n = ::write(log_fd, whole.data() + done, whole.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log_failed = true;
        return;
      }
      done += size_t(n);
    }
  }

  void close_files() {
    if (wav.is_open() && !wav.close()) {
      output_failed = true;
      std::fprintf(stderr, "quillmar-sim: writing %s failed\n", options.wav_path.c_str());
    }
    if (log_fd >= 0) {
      if (::close(log_fd) != 0 || log_failed) {
        output_failed = true;
        std::fprintf(stderr, "quillmar-sim: writing %s failed\n", options.log_path.c_str());
      }
      log_fd = -1;
    }
  }

  // The console's bytes on standard output; a failure is told once.
  void write_stdout(const void* bytes, size_t count) {
    const int saved = errno;
    errno = 0;
    if ((std::fwrite(bytes, 1, count, stdout) != count || std::fflush(stdout) != 0) &&
        !output_failed_stdout) {
      output_failed_stdout = true;
      output_failed = true;
      std::fprintf(stderr, "quillmar-sim: writing standard output failed: %s\n",
                   errno ? std::strerror(errno) : "write error");
    }
    errno = saved;
  }
  bool output_failed_stdout = false;
};

SimHost::SimHost(const Options& options) : state_(new State) {
  std::unique_ptr<State> s(state_);
  s->options = options;
  s->keys = parse_key_script(options.keys);
  if (!options.frames.empty()) {
    s->frames = parse_frame_list(options.frames);
    if (options.out_dir.empty()) throw std::invalid_argument("a frame list needs a folder for the pictures");
    if (const char* what = pc::not_a_regular_file(options.out_dir.c_str());
        what && std::strcmp(what, "a directory") != 0)
      throw std::runtime_error("--out " + options.out_dir + ": it is " + what + ", not a folder");
    s->capture_frames = true;
    std::error_code ec;
    std::filesystem::create_directories(options.out_dir, ec);
    if (ec) throw std::runtime_error("cannot create the folder " + options.out_dir + ": " + ec.message());
  }
  if (options.until_s >= 0) s->until_us = uint64_t(std::llround(options.until_s * 1e6));
  // A capture goes into a file: a named pipe nobody reads would hold the run for good at its
  // first write (or at its opening), a device takes what it likes.
  const std::pair<const char*, const std::string*> captures[] = {
      {"--wav", &options.wav_path}, {"--log", &options.log_path}, {"--video", &options.video.path}};
  for (const auto& [option, path] : captures)
    if (const char* what = path->empty() ? nullptr : pc::not_a_regular_file(path->c_str()))
      throw std::runtime_error(std::string(option) + " " + *path + ": it is " + what + ", not a file");
  if (!options.video.path.empty()) s->video = std::make_unique<VideoWriter>(options.video);
  std::string error;
  if (!options.wav_path.empty() && !s->wav.open(options.wav_path, s->rate_hz, error))
    throw std::runtime_error(error);
  if (!options.log_path.empty()) {
    s->log_fd = ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (s->log_fd < 0)
      throw std::runtime_error("cannot create " + options.log_path + ": " + std::strerror(errno));
  }
  s.release();
}

SimHost::~SimHost() {
  if (g_installed == this) {
    pc::install_host(nullptr);
    pc::install_audio_out(nullptr);
    g_installed = nullptr;
  }
  state_->close_files();
  delete state_;
}

void SimHost::install() {
  pc::VgaModel& v = pc::vga();
  v.set_mode(pc::VideoMode::text);
  pc::bus_log() = pc::BusLog{};
  pc::install_host(this);
  pc::install_audio_out(this);
  g_installed = this;
}

void SimHost::finish(int exit_status) {
  State& s = *state_;
  if (s.finished) return;
  s.finished = true;
  try {
    if (s.clock.pending_picture()) s.take_picture();
    s.drain(true);
  } catch (const RecordingFailed&) {
  }
  if (s.video) {
    std::string error;
    if (!s.video->finish(s.now_us, exit_status == 0 ? &pc::vga() : nullptr, error)) {
      s.video_failed = true;
      std::fprintf(stderr, "quillmar-sim: %s\n", error.c_str());
    }
  }
  log("exit", {{"status", exit_status}});
  s.close_files();
  if (s.options.console_to_stdout) s.write_stdout("", 0);
}

bool SimHost::output_failed() const { return state_->output_failed; }

void SimHost::advance_to(uint64_t t_us) { state_->advance_to(t_us); }

const std::string& SimHost::console_output() const { return state_->console; }
const std::vector<std::string>& SimHost::log_lines() const { return state_->log_lines; }
uint64_t SimHost::retraces() const { return state_->clock.retraces(); }
uint64_t SimHost::played_bytes() const { return state_->bytes_played; }
uint64_t SimHost::frames_written() const { return state_->frames_written; }
bool SimHost::recording_failed() const { return state_->video_failed; }
uint64_t SimHost::now_us() const { return state_->now_us; }

// --- console and keyboard -------------------------------------------------------------------------

void SimHost::console_write(const void* bytes, size_t count) {
  state_->console.append(static_cast<const char*>(bytes), count);
  if (state_->options.console_to_stdout) state_->write_stdout(bytes, count);
}

bool SimHost::console_key_waiting() {
  State& s = *state_;
  s.spin_check();
  auto due = [&s] {
    return s.next_byte < s.keys.bytes.size() && s.keys.bytes[s.next_byte].time_us <= s.now_us;
  };
  if (due()) return true;
  // A second empty poll at the same instant is a loop that polls the console and nothing else
  // (the device menu): time moves on, a millisecond at most, as it would on the real machine.
  if (s.last_empty_key_poll_us == s.now_us) {
    if (s.next_byte >= s.keys.bytes.size()) {
      if (s.until_us == kNever)
        std::fprintf(stderr,
                     "quillmar-sim: at %s ms the program waits for a key and the key script has none left; "
                     "ending the run\n",
                     format_ms(s.now_us).c_str());
      s.run_over();
    }
    s.advance_to(std::min(s.keys.bytes[s.next_byte].time_us, s.now_us + pc::kTimerStepUs));
    if (due()) return true;
  }
  s.last_empty_key_poll_us = s.now_us;
  return false;
}

uint8_t SimHost::console_read_key() {
  State& s = *state_;
  if (s.next_byte >= s.keys.bytes.size()) {
    if (s.until_us == kNever)
      std::fprintf(stderr,
                   "quillmar-sim: at %s ms the program waits for a key and the key script has none left; "
                   "ending the run\n",
                   format_ms(s.now_us).c_str());
    s.run_over();
  }
  s.advance_to(s.keys.bytes[s.next_byte].time_us);
  const uint8_t b = s.keys.bytes[s.next_byte++].byte;
  log("key", {{"byte", unsigned(b)}});
  return b;
}

uint8_t SimHost::keyboard_data_port() {
  State& s = *state_;
  s.spin_check();
  // Every code sent by now is in; the last one shows.
  const auto& codes = s.keys.codes;
  while (s.codes_shown < codes.size() && codes[s.codes_shown].time_us <= s.now_us) ++s.codes_shown;
  return s.codes_shown ? codes[s.codes_shown - 1].code : 0;
}

// --- clock, interrupts, retrace ---------------------------------------------------------------------

void SimHost::pause_ms(uint32_t milliseconds) {
  state_->advance_to(state_->now_us + uint64_t(milliseconds) * 1000);
}

uint64_t SimHost::time_us() {
  state_->spin_check();
  return state_->now_us;
}

void SimHost::disable_interrupts() { state_->timer.mask(); }

void SimHost::enable_interrupts() {
  State& s = *state_;
  s.timer.unmask();
  if (s.timer.held_off(s.now_us)) {  // the tick held off by the mask
    s.timer.tick(s.now_us);
    s.drain(false);
  }
}

// A read gives the status at the current time; a read that would give the same value as the
// previous one at the same instant is a poll loop spinning, so time first moves on to the next
// change of the status (the start or the end of a retrace).
uint8_t SimHost::input_status() {
  State& s = *state_;
  uint64_t t = s.now_us;
  const uint8_t v = s.clock.read_status(t);
  s.advance_to(t);
  return v;
}

void SimHost::before_mode_set(pc::VideoMode) {
  if (state_->clock.pending_picture()) state_->take_picture();
}

void SimHost::mode_set(pc::VideoMode) {}

void SimHost::log(const char* event, std::initializer_list<pc::LogField> fields) {
  State& s = *state_;
  s.append_log(pc::log_line(format_ms(s.now_us), s.clock.retraces(), event, fields));
}

// --- the sound card -----------------------------------------------------------------------------------

bool SimHost::open(uint32_t rate_hz) {
  State& s = *state_;
  if (s.options.no_card || rate_hz == 0) return false;
  if (s.card_open) close();
  s.card_open = true;
  s.rate_hz = rate_hz;
  if (!s.rate_taken) {
    s.rate_taken = true;
    s.wav.set_rate(rate_hz);
  }
  s.open_us = s.now_us;
  s.frames_played = 0;
  s.queue.clear();
  s.queue_head = 0;
  return true;
}

void SimHost::close() {
  State& s = *state_;
  if (!s.card_open) return;
  s.drain(true);
  s.card_open = false;
  s.queue.clear();
  s.queue_head = 0;
}

uint32_t SimHost::queued_bytes() { return uint32_t(state_->queue.size() - state_->queue_head); }

void SimHost::queue(const void* bytes, uint32_t count) {
  State& s = *state_;
  if (!s.card_open) return;
  const auto* p = static_cast<const uint8_t*>(bytes);
  s.queue.insert(s.queue.end(), p, p + count);
}

void SimHost::discard_queued() {
  State& s = *state_;
  if (!s.card_open) return;
  s.drain(false);  // what was due by now has been played
  s.queue.clear();
  s.queue_head = 0;
}

void SimHost::set_timer_handler(TimerHandler handler, void* context) {
  State& s = *state_;
  s.drain(false);
  s.timer.set_handler(handler, context);
  s.timer.restart_at(s.now_us);
}

// --- a whole run ----------------------------------------------------------------------------------------

int run(const Options& options, const std::function<int()>& program) {
  std::unique_ptr<SimHost> host;
  try {
    host = std::make_unique<SimHost>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmar-sim: %s\n", e.what());
    return 2;
  }
  host->install();
  int status = 0;
  try {
    status = program();
  } catch (const pc::RunOver&) {
    status = 3;
  } catch (const RecordingFailed&) {
    status = kOutputFailedStatus;  // finish() says why
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmar-sim: the program stopped: %s\n", e.what());
    status = 1;
  } catch (...) {
    std::fprintf(stderr, "quillmar-sim: the program stopped with an unexpected exception\n");
    status = 1;
  }
  host->finish(status);
  // A run whose captures are incomplete is no good run, even one that ended as asked.
  if ((host->recording_failed() || host->output_failed()) && (status == 0 || status == 3))
    status = kOutputFailedStatus;
  if (options.run_end_us) *options.run_end_us = host->now_us();
  return status;
}

}  // namespace sim
