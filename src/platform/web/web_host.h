#pragma once
// The PC in a web page: a canvas for the graphics modes, one for the text screen (the card's
// picture of it, drawn when the page asks: qweb_draw_text), the page's keyboard events for the
// keyboard, an AudioWorklet for the sound card, the page's clock for time.
//
// The program runs on the page's own thread, or, on a page isolated across origins, in a worker of
// its own (web/worker.js): the same program either way. A wait hands the page's thread back to the
// browser (an ASYNCIFY sleep), or blocks the worker in Atomics.wait, until the retrace, the
// deadline or a key is due, so the page stays alive and no core spins. Time is the retrace
// schedule of retrace_clock.h counted from the host's start, as on the desktop; the retraces, the
// latched start address and the 3DAh rule are the platform's FrameClock. The picture of a retrace
// is taken as the simulated PC takes it: when time next moves on (the next wait), so that the
// writes made right after a retrace wait are in it. The sound card's timer (the card that plays by
// itself) is called whenever the host has control with interrupts enabled; it mixes the time
// passed since its last call.
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/frame_clock.h"
#include "platform/keyboard_port.h"
#include "platform/pc.h"
#include "platform/realtime.h"

namespace web {

// The mask of the retrace wait is taken this long before the retrace is due: the browser's
// timers wake up to a millisecond late, and the poll that follows waits out the rest.
inline constexpr uint64_t kMaskLeadUs = 1200;
// Longest single wait: the page's events are looked at least this often.
inline constexpr uint64_t kLongSleepUs = 20000;
// A loop that polls for a key and nothing else waits this long between polls (or until a key).
inline constexpr uint64_t kGraphicsIdleUs = 4000;
inline constexpr uint64_t kTextIdleUs = 50000;
// While the program waits for the page's audio to start, it looks this often.
inline constexpr uint64_t kSoundLookUs = 20000;

// The disk's file `name` could not be fetched, after the page's tries (web_files.cpp).
bool fetch_failed(const char* name);

class WebHost;
WebHost* current_host();  // the host of the running program, or null

class WebHost final : public pc::Host, public pc::AudioOut, private pc::RealTimeHooks {
 public:
  WebHost();
  ~WebHost() override;
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Tells the page the disk's files in the order the program needs them (the resource file, the
  // intro's module, then the songs), so that it can fetch the next one ahead of its turn.
  void announce_files(const std::vector<const char*>& names);
  // The program has ended with `status`; `message` (may be empty) says why, when not in order.
  void ended(int status, const char* message);
  // Before the disk's files are read: a sound card opened while the page's audio has not started
  // (a browser that holds it back, or has no output) keeps the program waiting here, before any
  // music plays, until it starts; Esc meanwhile ends the program in order (pc::QuitRequest).
  void wait_for_sound();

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
  void before_start_address_write() override;
  void before_mode_set(pc::VideoMode mode) override;
  void mode_set(pc::VideoMode mode) override;
  void log(const char* event, std::initializer_list<pc::LogField> fields) override;
  void sound_failed(const char* reason) override;
  bool song_unavailable(const char* file, const char* reason) override;
  // pc::DiskFiles: the page's folder of the disk's files (web_files.cpp).
  std::string find_data_folder(std::initializer_list<const char*> names) override;
  std::string data_file(const std::string& folder, const char* name) override;

  // pc::AudioOut: frames go to the page's AudioWorklet.
  bool open(uint32_t rate_hz) override;
  void close() override;
  uint32_t queued_bytes() override;
  void queue(const void* bytes, uint32_t count) override;
  void set_timer_handler(TimerHandler handler, void* context) override;
  void discard_queued() override;

 private:
  enum class Call { poll, other };
  // pc::RealTimeHooks
  uint64_t now_us() const override;
  void catch_up(uint64_t t_us) override;
  void sleep_before_mask(uint64_t t_us) override;
  void sleep_in_poll(uint64_t t_us) override;

  void enter(Call call);
  void take_picture();
  void sleep_until(uint64_t t_us, bool wake_on_key);
  uint64_t next_retrace_due() const;

  void pump_keys();
  void wait_for_input(uint64_t max_us);
  void idle_poll();
  void note_waiting_for_key();

  double t0_ms_ = 0;
  bool graphics_ = false;

  // retraces and pictures
  pc::FrameClock clock_{pc::vga()};                    // the latched start address, the picture to take, 3DAh
  pc::RealTimeCore core_{*this, clock_, kMaskLeadUs};  // the retrace wait, the timer, the idle poll
  uint64_t late_us_ = 0;                               // how long after it began the last retrace was latched
  int passed_ = 0;                                     // retraces since the one latched before it
  std::vector<uint8_t> indexes_;                       // scan-out as palette indexes
  std::vector<uint32_t> rgba_;                         // the same as the canvas takes it: R, G, B, A bytes
  // What the picture on the canvas was made from, to skip an unchanged one cheaply.
  uint64_t seen_writes_ = 0;
  uint16_t seen_start_ = 0;
  decltype(pc::VgaModel::seq) seen_seq_{};
  decltype(pc::VgaModel::crtc) seen_crtc_{};
  decltype(pc::VgaModel::dac) seen_dac_{};
  bool seen_valid_ = false;

  // keys
  std::deque<uint8_t> keys_;  // console bytes not read yet
  pc::KeyboardPort port_;     // port 60h
  uint8_t last_port_read_ = 0;
  bool told_waiting_ = false;

  // the sound card
  bool audio_open_ = false;
  bool sound_checked_ = false;  // the audio was seen running since the card opened
  uint64_t esc_presses_ = 0;    // Esc make codes from the page
  bool wants_log_ = false;
};

}  // namespace web
