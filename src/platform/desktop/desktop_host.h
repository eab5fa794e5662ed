#pragma once
// The desktop PC: an SDL2 window for the graphics modes, the terminal for text mode, real time.
//
// Time is the retrace schedule of retrace_clock.h counted from the host's start. No wait spins:
// a read of 3DAh that would give the same status as the read just before it sleeps until the
// status changes; the mask taken for the retrace wait first sleeps until just before the retrace is due,
// so that the sound library's lock (taken by the mask hook) is held only for the instant of the
// poll. The start address is latched whenever the host gets control after a retrace began, and
// the picture of that retrace is presented at the first call after it other than the reads and
// the unmask of the wait that found it, so the writes made right after a retrace wait are in it.
#include <SDL2/SDL_scancode.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/desktop/cp437.h"
#include "platform/desktop/gl_probe.h"
#include "platform/desktop/term_keys.h"
#include "platform/desktop/window_events.h"
#include "platform/frame_clock.h"
#include "platform/keyboard_port.h"
#include "platform/pc.h"
#include "platform/realtime.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace desktop {

struct HostOptions {
  int input_fd = 0;     // the terminal's keys; -1: none
  int output_fd = 1;    // where the console's text goes
  std::string codeset;  // the terminal's character set; empty: the locale's
};

// A key typed into the terminal reads as its make code at port 60h for this long (a terminal
// sends no key releases), then as its break code.
inline constexpr uint64_t kTerminalKeyHoldUs = 150000;
// The mask of the retrace wait is taken this long before the retrace is due.
inline constexpr uint64_t kMaskLeadUs = 300;

class DesktopHost final : public pc::Host, private pc::RealTimeHooks {
 public:
  explicit DesktopHost(const HostOptions& options = {});
  ~DesktopHost() override;
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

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
  void before_start_address_write() override;
  void sound_failed(const char* reason) override;

  // One window event as the window delivers it (keys, text, close, resize).
  void handle_event(const SDL_Event& event);
  // Makes sure a window can be opened (the display is there and is a real one), before the
  // program starts; false with the reason in `error`. An X server that answers (DISPLAY set, no
  // SDL_VIDEODRIVER) is taken at its word, and SDL's video comes up with the window, where the
  // card is pumped meanwhile: the device menu comes tens of milliseconds sooner.
  bool check_display(std::string& error);
  // Brings up SDL's video (once); false with SDL's reason in `error`.
  bool open_display(std::string& error);
  bool window_open() const { return window_ != nullptr; }
  bool fullscreen() const;            // the window asks for the whole screen
  std::string renderer_name() const;  // SDL's renderer drawing the window ("" when none)
  uint64_t pictures_presented() const { return presents_; }
  // The program's exit status, made a failure when console text was lost or the sound device
  // failed (each was said then).
  int exit_status(int status) const { return status == 0 && (console_error_ || audio_lost_) ? 1 : status; }
  uint64_t retraces_latched() const { return clock_.retraces(); }

  // The frames of the 70 Hz schedule while the window shows a picture (from its first on), from
  // `count_frames_from` on and until a quit request. A frame is drawn when the card's picture at its retrace
  // may differ from the one on screen (something was written since); a drawn frame is late when the host
  // takes its retrace more than kLateFrameUs after it began, or never. A frame that is not drawn
  // is on time whatever the host does: the screen already shows its picture.
  struct FrameStats {
    uint64_t frames = 0;
    uint64_t drawn = 0;
    uint64_t late = 0;
  };
  static constexpr uint64_t kLateFrameUs = 2000;
  void count_frames_from(uint64_t t_us) { stats_from_us_ = t_us; }
  const FrameStats& frame_stats() const { return frame_stats_; }

 private:
  enum class Call { poll, other };
  uint64_t enter(Call call, bool may_present, bool may_throw);  // the time it found (after a drawing)
  // pc::RealTimeHooks
  uint64_t now_us() const override;
  void catch_up(uint64_t t_us) override;
  void sleep_before_mask(uint64_t t_us) override;
  void sleep_in_poll(uint64_t t_us) override;

  void check_quit();
  void check_audio_device(uint64_t t_us);
  void audio_device_lost();
  void sleep_until(uint64_t t_us);     // returns early when a signal arrives
  void sleep_or_event(uint64_t t_us);  // the same, and when a window event comes (taken first)
  uint64_t next_wake_for_picture(uint64_t t_us) const;
  uint64_t event_time_us(uint32_t sdl_ms) const;  // an SDL event's time stamp on our clock

  void pump_keys(uint64_t t_us);
  void push_key_bytes(const uint8_t* bytes, size_t count);
  void wait_for_input(uint64_t max_us);
  void idle_poll();
  void check_input_ended();

  bool open_window(std::string& error);
  void close_window();
  bool video_alive();
  void pump_events(uint64_t t_us, bool force);
  bool window_input_waiting();
  bool picture_may_change() const;
  void present();
  bool picture_changed();
  void render();
  bool scale_in_software(int w, int h);
  void update_upscaled();
  void shown_area(int& w, int& h);
  void toggle_fullscreen();

  // time
  uint64_t t0_ns_ = 0;
  // the retraces, the latch, the picture still to present, the reads of 3DAh
  pc::FrameClock clock_{pc::vga()};
  pc::RealTimeCore core_{*this, clock_, kMaskLeadUs};  // the retrace wait, the idle poll
  uint64_t stats_from_us_ = UINT64_MAX;
  FrameStats frame_stats_;

  // quitting
  bool quit_requested_ = false;  // the window was closed
  bool quit_thrown_ = false;
  bool audio_lost_ = false;  // the sound device failed: the quit request is a failure
  uint64_t last_audio_check_us_ = 0;

  // keys
  std::deque<uint8_t> keys_;  // console bytes not read yet
  pc::KeyboardPort port_;     // port 60h
  uint8_t last_port_read_ = 0;
  uint64_t release_at_us_ = 0;  // a terminal key's break code is due (0: none)
  TermKeyDecoder decoder_;
  std::vector<TermKey> decoded_;
  int input_fd_ = 0;
  bool input_is_terminal_ = false;
  bool input_done_ = false;
  SDL_Scancode swallowed_ = SDL_SCANCODE_UNKNOWN;  // Enter of Alt+Enter, until it is let go

  // console text
  int output_fd_ = 1;
  int console_error_ = 0;  // errno of the first write that failed
  ConsoleEncoder encoder_;

  // window
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;   // the card's picture, 320 x 400
  bool texture_stale_ = false;       // shown_ holds a newer picture than texture_
  SDL_Texture* upscaled_ = nullptr;  // the same, an integer multiple larger
  SDL_Texture* scaled_ = nullptr;    // drawing on the CPU: the picture at the size it is shown
  int scaled_w_ = 0, scaled_h_ = 0;
  std::vector<uint32_t> column_of_;  // the picture's column for each column of scaled_
  int upscale_ = 0;
  bool video_initialised_ = false;
  bool software_ = false;  // drawn by SDL's software renderer
  GlProbe gl_probe_;       // what OpenGL draws with here, asked of a child at start-up
  bool fullscreen_ = false;
  int windowed_w_ = 0, windowed_h_ = 0;  // the window's size before it went full screen
  int shown_w_ = 0, shown_h_ = 0;        // the area the picture was last fitted into
  int size_watch_frames_ = 0;            // drawings left that ask the window system for the size
  bool need_redraw_ = false;
  int settle_frames_ = 0;
  bool have_picture_ = false;
  WindowEvents events_;
  uint64_t last_pump_us_ = 0;   // events were last fetched
  uint64_t last_check_us_ = 0;  // the connection was last looked at
  // The last sleep on the connection ended with nothing on it, and nothing has called the window
  // since (a call may read events off the connection into Xlib's queue, where the sleep misses them).
  bool queues_seen_empty_ = false;
  uint64_t presents_ = 0;
  std::vector<uint32_t> pixels_;  // scan-out buffer
  std::vector<uint32_t> shown_;   // the picture on screen
  // What the picture on screen was made from, to skip an unchanged one cheaply.
  std::vector<uint8_t> seen_planes_;
  std::array<uint8_t, 768> seen_dac_{};
  uint16_t seen_start_ = 0;
  uint8_t seen_max_scan_ = 0, seen_underline_ = 0;
  bool seen_valid_ = false;
  uint64_t seen_memory_writes_ = 0;  // the card's write count when the planes were last compared
};

}  // namespace desktop
