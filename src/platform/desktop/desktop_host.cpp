#include "platform/desktop/desktop_host.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/background_pump.h"
#include "platform/desktop/keymap.h"
#include "platform/desktop/terminal.h"
#include "platform/desktop/window_size.h"
#include "platform/frame_clock.h"

namespace desktop {
namespace {

// While the program runs, the window's connection is looked at for events at most this often;
// while it sleeps, an event wakes it. Where the connection cannot be watched (not X11), events
// are fetched this often instead.
constexpr uint64_t kEventPumpUs = 2000;
// Events are fetched at least this often when the program comes by, whatever the connection
// shows: an input method may hand its text over a channel of its own.
constexpr uint64_t kEventFallbackUs = 100000;
constexpr uint64_t kIdleUs = 10000;       // a key poll that finds nothing waits this long (or until a key)
constexpr uint64_t kLongSleepUs = 20000;  // long waits look for a quit request this often
constexpr uint64_t kAudioCheckUs = 100000;  // without a window, SDL's sound events are looked at this often
constexpr int kLogicalWidth = 640, kLogicalHeight = 480;  // the picture is shown at 4:3
constexpr int kMaxUpscale = 8;
// After the window changes (resized, shown, full screen) the picture is drawn again at this many
// retraces too: some drivers show the new size only from a later frame on.
constexpr int kSettleFrames = 3;
constexpr int kSizeWatchFrames = 70;  // after leaving full screen, the window's real size is watched this long
constexpr size_t kPixels = size_t(pc::kScreenWidth) * pc::kScreenHeight;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Decodes UTF-8 text input; malformed bytes are skipped.
template <typename F>
void for_each_code_point(const char* text, F f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    uint32_t cp = *p;
    int extra = 0;
    if (cp >= 0xF0) cp &= 0x07, extra = 3;
    else if (cp >= 0xE0) cp &= 0x0F, extra = 2;
    else if (cp >= 0xC0) cp &= 0x1F, extra = 1;
    else if (cp >= 0x80) { ++p; continue; }
    ++p;
    bool ok = true;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) { ok = false; break; }
      cp = cp << 6 | (*p & 0x3F);
    }
    if (ok) f(cp);
  }
}

// An OpenGL renderer that draws on the CPU (llvmpipe and its kin, as under Xvfb, in many virtual
// machines and over remote X) costs a core or more at 70 frames a second; SDL's own software
// renderer, writing straight into the window, costs a fraction of that.
bool is_software_gl(SDL_Renderer* renderer) {
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(renderer, &info) != 0 || std::strncmp(info.name, "opengl", 6) != 0) return false;
  using GetString = const unsigned char* (*)(unsigned);
  const auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  if (!get_string) return false;
  const auto* name = reinterpret_cast<const char*>(get_string(0x1F01));  // GL_RENDERER
  if (!name) return false;
  for (const char* soft : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"})
    if (std::strstr(name, soft)) return true;
  return false;
}

// With no sound card, SDL's search for a device makes the ALSA library print a page of its own
// complaints; SDL's one reason, told once, is all a person needs, so ALSA is asked to keep quiet.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

void quiet_alsa() {
  static bool done = false;
  if (done) return;
  done = true;
  void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);  // kept open: SDL loads the same copy
  if (!alsa) return;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetHandler = int (*)(Handler);
  if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler")))
    set(ignore_alsa_error);
}

// The program's thread asks the scheduler for short turns (0.1 ms, where the default is a few ms):
// woken for a retrace, it then takes its core at once even from processes that keep that core
// busy, instead of waiting out their turn. Measured with two busy processes on each of the
// program's two cores, 1400 retrace wake-ups: 1.6 % more than 2 ms late with the default turn,
// 0.2 to 0.4 % with the short one, none with the short one and the wake-up in two steps (the
// last 0.3 ms slept again, as the retrace wait does; see kMaskLeadUs). Spinning through the last
// 0.3 to 2 ms instead made it worse (7 to 30 % late): the spin uses up the turn, and the thread
// loses its core just before the retrace. The thread's CPU share is unchanged; it only gets it
// sooner. Kernels before Linux 6.12 take the request and change nothing.
void ask_for_short_turns() {
  struct {  // the kernel's struct sched_attr (its header and the C library's clash)
    uint32_t size, sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime, sched_deadline, sched_period;
    uint32_t sched_util_min, sched_util_max;
  } attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.sched_policy != SCHED_OTHER) return;
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  attr.sched_runtime = 100000;  // ns
  syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace

DesktopHost::DesktopHost(const HostOptions& options)
    : input_fd_(options.input_fd),
      output_fd_(options.output_fd),
      encoder_(options.codeset.empty() ? locale_codeset() : options.codeset) {
  t0_ns_ = monotonic_ns();
  input_is_terminal_ = input_fd_ >= 0 && isatty(input_fd_);
  decoder_.set_plain(!input_is_terminal_);
  input_done_ = input_fd_ < 0;
  // Standard output closed: its number is taken by /dev/null, so that no file the program opens
  // later gets it and the console's text; the text is lost, and that is said.
  if (output_fd_ >= 0 && fcntl(output_fd_, F_GETFD) == -1 && errno == EBADF) {
    console_error_ = EBADF;
    std::fprintf(stderr, "quillmar: cannot write to standard output (%s): the text is lost\n", std::strerror(EBADF));
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0 && null_fd != output_fd_) {
      dup2(null_fd, output_fd_);
      close(null_fd);
    }
  }
  pixels_.resize(kPixels);
  shown_.resize(kPixels);
  seen_planes_.resize(4 * pc::kVideoWindowSize);
  // The program's own handlers answer Ctrl+C and SIGTERM; full screen stays up without focus.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  quiet_alsa();
  ask_for_short_turns();
}

// The card's driver has closed what it tried by now, and SDL's last error with it: one more try
// to open a device tells SDL's own reason.
void DesktopHost::sound_failed(const char* reason) {
  std::string why;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    why = SDL_GetError();
  } else {
    SDL_AudioSpec want{};
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 1024;
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    const char* driver = SDL_GetCurrentAudioDriver();
    why = std::string("SDL's ") + (driver ? driver : "audio") + " driver: " +
          (device ? "a device opens now" : SDL_GetError());
    if (device) SDL_CloseAudioDevice(device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  std::fprintf(stderr,
               "quillmar: no sound device could be opened (%s; %s). A sound card or a sound server"
               " (PulseAudio, PipeWire) that this user may use makes it play; SDL_AUDIODRIVER=dummy"
               " runs the disk silent.\n",
               reason && *reason ? reason : "no reason given", why.c_str());
}

DesktopHost::~DesktopHost() {
  close_window();
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

// --- time ------------------------------------------------------------------------------------

uint64_t DesktopHost::now_us() const { return (monotonic_ns() - t0_ns_) / 1000; }

uint64_t DesktopHost::time_us() { return now_us(); }

void DesktopHost::sleep_until(uint64_t t_us) {
  const uint64_t target_ns = t0_ns_ + t_us * 1000;
  timespec ts{};
  ts.tv_sec = time_t(target_ns / 1000000000ull);
  ts.tv_nsec = long(target_ns % 1000000000ull);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

void DesktopHost::sleep_or_event(uint64_t t_us) {
  if (!window_ || events_.fd() < 0) return sleep_until(t_us);
  // Events already read off the connection would not wake the poll below (what is still on the
  // connection does, at once).
  if (events_.buffered() || SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return pump_events(now_us(), true);
  const uint64_t t = now_us();
  if (t >= t_us) return;
  if (!events_.wait((t_us - t) * 1000)) {
    last_check_us_ = now_us();  // nothing came while it slept: no need to look again at once
    return;
  }
  pump_events(now_us(), true);
}

// When the next retrace matters to the window: when it brings a picture that may differ from the
// one on screen. Otherwise (UINT64_MAX) a sleep need not end for it.
uint64_t DesktopHost::next_wake_for_picture(uint64_t t_us) const {
  if (!window_ || !picture_may_change()) return UINT64_MAX;
  return pc::retrace_start_us(pc::retraces_begun(t_us) + 1);
}

// A retrace that began since the host last had control: its start address is taken now, before
// the program writes anything more.
void DesktopHost::catch_up(uint64_t t_us) {
  const uint64_t passed = clock_.reach(t_us);
  // Frames count from the window's first picture (none is shown while it opens) until the quick
  // way out.
  if (passed && window_ && have_picture_ && !quit_thrown_ && t_us >= stats_from_us_) {
    frame_stats_.frames += passed;
    // Something was written since the picture on screen: when is not known, so each of these
    // retraces counts as one that had a new picture to show, those before the last never taken.
    if (picture_may_change()) {
      frame_stats_.drawn += passed;
      frame_stats_.late += passed - 1 + (t_us - pc::retrace_start_us(clock_.retraces()) > kLateFrameUs ? 1 : 0);
    }
  }
}

// A sound device that stops working (unplugged, its server gone, its file full) never plays
// again, and the disk's scenes and songs follow the music: the program stops in order, said once.
// SDL tells it by an event, also in text mode, where no window takes the events.
void DesktopHost::check_audio_device(uint64_t t_us) {
  last_audio_check_us_ = t_us;
  if (!SDL_WasInit(SDL_INIT_EVENTS)) return;
  SDL_Event e;
  while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_AUDIODEVICEREMOVED, SDL_AUDIODEVICEREMOVED) > 0) handle_event(e);
}

void DesktopHost::audio_device_lost() {
  if (audio_lost_) return;
  audio_lost_ = true;
  const char* reason = SDL_GetError();
  std::fprintf(stderr, "quillmar: the sound device stopped working%s%s%s; stopping.\n", *reason ? " (" : "", reason,
               *reason ? ")" : "");
  quit_requested_ = true;
}

void DesktopHost::check_quit() {
  if (quit_thrown_) return;
  if (quit_requested_ || quit_signal_received()) {
    quit_thrown_ = true;
    throw pc::QuitRequest{};
  }
}

void DesktopHost::enter(Call call, bool may_present, bool may_throw) {
  if (call != Call::poll) poll_streak_ = 0;
  clock_.forget_reads();
  poll_clock_set_ = false;
  const uint64_t t = now_us();
  catch_up(t);
  if (window_) pump_events(t, false);
  else if (t - last_audio_check_us_ >= kAudioCheckUs) check_audio_device(t);
  if (may_present && clock_.pending_picture()) present();
  if (may_throw) check_quit();
}

void DesktopHost::before_start_address_write() { catch_up(now_us()); }

void DesktopHost::pause_ms(uint32_t milliseconds) {
  enter(Call::other, true, true);
  const uint64_t deadline = now_us() + uint64_t(milliseconds) * 1000;
  for (;;) {
    const uint64_t t = now_us();
    if (t >= deadline) break;
    // The pause is slept through unless a retrace brings a new picture to present: then the host
    // wakes kMaskLeadUs before it and sleeps the rest again, for a wake-up on time (see
    // ask_for_short_turns). A window event ends the sleep early too.
    const uint64_t retrace = next_wake_for_picture(t);
    const uint64_t wake = std::min({deadline, t + kLongSleepUs, retrace});
    if (wake == retrace) {
      if (t + kMaskLeadUs < retrace) sleep_or_event(retrace - kMaskLeadUs);
      if (now_us() + kMaskLeadUs >= retrace) sleep_until(retrace);  // the last step: no event cuts it short
    } else {
      sleep_or_event(wake);
    }
    enter(Call::other, true, true);
  }
}

void DesktopHost::disable_interrupts() {
  enter(Call::other, true, true);
  const uint64_t entry = now_us();
  // Sleep until just before the retrace is due, so the poll that follows is short.
  const uint64_t due = pc::retrace_start_us(pc::retraces_begun(entry) + 1);
  while (now_us() + kMaskLeadUs < due) {
    sleep_or_event(due - kMaskLeadUs);
    check_quit();
  }
  pc::call_mask_hook(true);
  // The poll that follows runs from the moment the program began to wait: a wake-up that came
  // late makes the wait return late, never miss its retrace.
  poll_clock_us_ = entry;
  poll_clock_set_ = true;
}

void DesktopHost::enable_interrupts() {
  pc::call_mask_hook(false);
  clock_.forget_reads();
  poll_clock_set_ = false;
  catch_up(now_us());
}

// Inside the masked poll: no window work and no quit request here, only the status. The reads
// follow a clock of their own that starts when the program began to wait (or at the first read)
// and never runs ahead of real time: a read that would give what the read just before it gave
// moves that clock on to the next change of the status, sleeping until then, and gives the new
// status.
uint8_t DesktopHost::input_status() {
  const uint64_t t = now_us();
  catch_up(t);
  if (!poll_clock_set_) {
    poll_clock_us_ = t;
    poll_clock_set_ = true;
  }
  const uint64_t read_at = poll_clock_us_;
  const uint8_t status = clock_.read_status(poll_clock_us_);
  if (poll_clock_us_ != read_at) {  // a poll loop: sleep until the status changes
    while (now_us() < poll_clock_us_) sleep_until(poll_clock_us_);
    catch_up(now_us());
  }
  return status;
}

// --- keys --------------------------------------------------------------------------------------

void DesktopHost::push_key_bytes(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) keys_.push_back(bytes[i]);
}

void DesktopHost::pump_keys(uint64_t t) {
  if (window_) {
    pump_events(t, false);
  } else if (!input_done_) {
    uint8_t buffer[256];
    for (;;) {
      pollfd p{input_fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      const ssize_t n = (p.revents & POLLIN) ? read(input_fd_, buffer, sizeof buffer) : 0;
      if (n > 0) {
        decoded_.clear();
        decoder_.feed(buffer, size_t(n), t, decoded_);
        for (const TermKey& k : decoded_) {
          push_key_bytes(k.bytes, k.count);
          if (k.make_code) {
            send_port_code(k.make_code, t);
            release_at_us_ = t + kTerminalKeyHoldUs;
          }
        }
        if (size_t(n) < sizeof buffer) break;
        continue;
      }
      if (n < 0 && errno == EINTR) break;
      // End of the input (or a hung-up terminal): no key will come from it again.
      if (n == 0 && input_is_terminal_ && !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) break;
      input_done_ = true;
      break;
    }
  }
  decoded_.clear();
  decoder_.poll(t, decoded_);
  for (const TermKey& k : decoded_) {
    push_key_bytes(k.bytes, k.count);
    if (k.make_code) {
      send_port_code(k.make_code, t);
      release_at_us_ = t + kTerminalKeyHoldUs;
    }
  }
  if (release_at_us_ && t >= release_at_us_) {
    const uint8_t last = port_waiting_.empty() ? port_code_ : port_waiting_.back().code;
    send_port_code(uint8_t(last | 0x80), t);
    release_at_us_ = 0;
  }
  advance_port(t);
}

// A code the keyboard sends: in the port at once, unless a make code there has not been read yet.
void DesktopHost::send_port_code(uint8_t code, uint64_t t) {
  if (port_make_unread_ || !port_waiting_.empty()) {
    if (port_waiting_.size() >= 64) port_waiting_.pop_front();  // nobody reads the port: keep the newest
    port_waiting_.push_back({code, t});
    return;
  }
  port_code_ = code;
  port_make_unread_ = !(code & 0x80);
}

// The codes waiting behind a make code move in once it has been read, or once it has waited
// pc::kUnreadMakeHoldUs past the code after it.
void DesktopHost::advance_port(uint64_t t) {
  while (!port_waiting_.empty() &&
         (!port_make_unread_ || t >= port_waiting_.front().t_us + pc::kUnreadMakeHoldUs)) {
    port_code_ = port_waiting_.front().code;
    port_waiting_.pop_front();
    port_make_unread_ = !(port_code_ & 0x80);
  }
}

// Waits at most `max_us` for something to happen: a key on the terminal, a window event, a retrace.
void DesktopHost::wait_for_input(uint64_t max_us) {
  const uint64_t t = now_us();
  uint64_t until = t + max_us;
  if (decoder_.deadline_us()) until = std::min(until, decoder_.deadline_us());
  if (release_at_us_) until = std::min(until, release_at_us_);
  if (window_) {
    sleep_or_event(std::min(until, next_wake_for_picture(t)));
  } else if (!input_done_) {
    pollfd p{input_fd_, POLLIN, 0};
    poll(&p, 1, int((until > t ? until - t : 0) / 1000) + 1);
  } else {
    sleep_until(until);
  }
}

// Key polls that find nothing new, three in a row with nothing else called in between, are a
// loop waiting for a key: from then on each waits a little (or until a key comes) instead of
// spinning. A loop that also pauses or waits for the retrace never gets here.
void DesktopHost::idle_poll() {
  if (++poll_streak_ < 3) return;
  check_input_ended();
  wait_for_input(kIdleUs);
  enter(Call::poll, true, true);
  pump_keys(now_us());
}

// Waiting for a key in text mode when standard input has ended (a file or a pipe read to its end,
// a terminal gone): none can ever come, so the program is asked to stop, once.
void DesktopHost::check_input_ended() {
  if (window_ || !input_done_ || input_fd_ < 0 || !keys_.empty() || decoder_.deadline_us() || quit_thrown_) return;
  std::fprintf(stderr, "quillmar: standard input has ended, no key can come; stopping.\n");
  quit_thrown_ = true;
  throw pc::QuitRequest{};
}

bool DesktopHost::console_key_waiting() {
  enter(Call::poll, true, true);
  pump_keys(now_us());
  if (keys_.empty()) idle_poll();
  if (!keys_.empty()) poll_streak_ = 0;
  return !keys_.empty();
}

uint8_t DesktopHost::console_read_key() {
  enter(Call::other, true, true);
  for (;;) {
    pump_keys(now_us());
    if (!keys_.empty()) break;
    check_input_ended();
    wait_for_input(kIdleUs);
    enter(Call::other, true, true);
  }
  const uint8_t b = keys_.front();
  keys_.pop_front();
  return b;
}

uint8_t DesktopHost::keyboard_data_port() {
  enter(Call::poll, true, true);
  pump_keys(now_us());
  if (port_code_ == last_port_read_ && port_waiting_.empty()) idle_poll();
  if (port_code_ != last_port_read_) poll_streak_ = 0;
  last_port_read_ = port_code_;
  port_make_unread_ = false;
  return port_code_;
}

void DesktopHost::handle_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      quit_requested_ = true;
      break;
    case SDL_AUDIODEVICEREMOVED:
      if (!e.adevice.iscapture) audio_device_lost();
      break;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE: quit_requested_ = true; break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          update_upscaled();
          need_redraw_ = true;
          settle_frames_ = kSettleFrames;
          break;
        case SDL_WINDOWEVENT_EXPOSED: case SDL_WINDOWEVENT_SHOWN: case SDL_WINDOWEVENT_RESTORED:
          need_redraw_ = true;
          settle_frames_ = kSettleFrames;
          break;
        default: break;
      }
      break;
    case SDL_KEYDOWN: {
      const SDL_Scancode sc = e.key.keysym.scancode;
      const uint16_t mod = e.key.keysym.mod;
      if ((sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_KP_ENTER) && (mod & KMOD_ALT)) {
        if (!e.key.repeat) toggle_fullscreen();
        swallowed_ = sc;  // the host's own key: the program sees neither its press nor its release
        break;
      }
      if (sc == swallowed_) break;
      // Ctrl+C in the window ends the disk, as it does in the terminal.
      if (sc == SDL_SCANCODE_C && (mod & KMOD_CTRL) && !(mod & (KMOD_ALT | KMOD_SHIFT | KMOD_GUI))) {
        quit_requested_ = true;
        swallowed_ = sc;
        break;
      }
      if (const uint8_t make = set1_make_code(sc)) {
        send_port_code(make, now_us());
        release_at_us_ = 0;
      }
      uint8_t bytes[2];
      push_key_bytes(bytes, console_bytes_for_key(sc, mod, bytes));
      break;
    }
    case SDL_KEYUP: {
      const SDL_Scancode sc = e.key.keysym.scancode;
      if (sc == swallowed_) {
        swallowed_ = SDL_SCANCODE_UNKNOWN;
        break;
      }
      if (const uint8_t make = set1_make_code(sc)) {
        send_port_code(uint8_t(make | 0x80), now_us());
        release_at_us_ = 0;
      }
      break;
    }
    case SDL_TEXTINPUT:
      for_each_code_point(e.text.text, [&](uint32_t cp) {
        if (const uint8_t b = console_byte_for_code_point(cp)) keys_.push_back(b);
      });
      break;
    default:
      break;
  }
}

// --- console text ------------------------------------------------------------------------------

void DesktopHost::console_write(const void* bytes, size_t count) {
  enter(Call::other, true, false);
  const std::string text = encoder_.encode(bytes, count);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(output_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // nowhere to write to: the text is lost; the program goes on, and says so once
      if (!console_error_) {
        console_error_ = n < 0 ? errno : EIO;
        std::fprintf(stderr, "quillmar: cannot write to standard output (%s): the text is lost\n",
                     std::strerror(console_error_));
      }
      break;
    }
    p += n;
    left -= size_t(n);
  }
}

// --- the window -------------------------------------------------------------------------------

void DesktopHost::mode_set(pc::VideoMode mode) {
  enter(Call::other, false, false);
  if (mode == pc::VideoMode::text) {
    close_window();
    // What was typed into the terminal while the window had the keys is not for the console.
    if (input_is_terminal_) tcflush(input_fd_, TCIFLUSH);
    return;
  }
  if (window_) return;
  std::string error;
  if (!open_window(error)) {
    std::fprintf(stderr, "quillmar: cannot open a window (%s); stopping.\n", error.c_str());
    close_window();
    if (!quit_thrown_) {
      quit_thrown_ = true;
      throw pc::QuitRequest{};
    }
  }
}

bool DesktopHost::check_display(std::string& error) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display && !std::getenv("SDL_VIDEODRIVER") && x_display_answers()) return true;
  return open_display(error);
}

bool DesktopHost::open_display(std::string& error) {
  if (video_initialised_ && video_alive()) return true;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error = SDL_GetError();
    return false;
  }
  video_initialised_ = true;
  // SDL falls back on drivers that show nothing to anyone; only asked for by name do they count.
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0) &&
      !SDL_GetHint(SDL_HINT_VIDEODRIVER)) {
    error = "no display to show it on";
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    video_initialised_ = false;
    return false;
  }
  return true;
}

bool DesktopHost::open_window(std::string& error) {
  // SDL's video, its renderer and the OpenGL probe take 150 ms and more: longer than the
  // software-mixed card's ring lasts.
  const pc::PumpWhileBlocked pump;
  if (!open_display(error)) return false;
  // The largest of these sizes that fits the screen comfortably.
  int w = kLogicalWidth, h = kLogicalHeight;
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0) {
    for (const int scale2 : {3, 4, 5, 6}) {  // 1.5x, 2x, 2.5x, 3x
      const int cw = kLogicalWidth * scale2 / 2, ch = kLogicalHeight * scale2 / 2;
      if (cw * 10 <= usable.w * 9 && ch * 10 <= usable.h * 9) w = cw, h = ch;
    }
  }
  window_ = SDL_CreateWindow("quillmar", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, SDL_WINDOW_RESIZABLE);
  if (!window_) {
    error = SDL_GetError();
    return false;
  }
  SDL_SetWindowMinimumSize(window_, pc::kScreenWidth, pc::kScreenWidth * 3 / 4);
  // No vsync: presenting never holds up the program's own timeline.
  renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_TARGETTEXTURE);
  if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, 0);
  software_ = false;
  if (renderer_ && !SDL_GetHint(SDL_HINT_RENDER_DRIVER) && is_software_gl(renderer_)) {
    SDL_DestroyRenderer(renderer_);
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");  // the window's own pixels, no GL behind them
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    software_ = true;
  }
  if (!renderer_) {
    error = SDL_GetError();
    return false;
  }
  shown_w_ = shown_h_ = 0;  // the picture's place is worked out at each drawing (render)
  texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, pc::kScreenWidth,
                               pc::kScreenHeight);
  if (!texture_) {
    error = SDL_GetError();
    return false;
  }
  SDL_SetTextureScaleMode(texture_, SDL_ScaleModeNearest);
  upscale_ = 0;
  update_upscaled();
  seen_valid_ = false;
  have_picture_ = false;
  SDL_StartTextInput();
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  SDL_RenderPresent(renderer_);
  events_.attach(window_);
  last_pump_us_ = last_check_us_ = now_us();
  return true;
}

// Another part of the program (the sound library's own SDL driver) may initialise and quit SDL
// subsystems too; a window that SDL took down with it is forgotten, never touched again.
bool DesktopHost::video_alive() {
  if (SDL_WasInit(SDL_INIT_VIDEO)) return true;
  window_ = nullptr;
  renderer_ = nullptr;
  texture_ = upscaled_ = scaled_ = nullptr;
  video_initialised_ = false;
  events_.detach();
  return false;
}

void DesktopHost::close_window() {
  events_.detach();
  if (video_alive()) {
    if (upscaled_) SDL_DestroyTexture(upscaled_);
    if (scaled_) SDL_DestroyTexture(scaled_);
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    if (video_initialised_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  window_ = nullptr;
  renderer_ = nullptr;
  texture_ = upscaled_ = scaled_ = nullptr;
  video_initialised_ = false;
  fullscreen_ = false;
  clock_.take_pending_picture();
}

// Whether the window has events for the host: SDL holds some (its own, from a call of ours), the
// window system's library has read some, or the connection has more.
bool DesktopHost::window_input_waiting() {
  if (events_.buffered() || SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return true;
  pollfd p{events_.fd(), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) events_.drop_fd();
  return true;
}

void DesktopHost::pump_events(uint64_t t, bool force) {
  if (!force) {
    if (t - last_check_us_ < kEventPumpUs) return;
    last_check_us_ = t;
    if (events_.fd() >= 0 && t - last_pump_us_ < kEventFallbackUs && video_alive() && !window_input_waiting()) return;
  }
  last_pump_us_ = last_check_us_ = t;
  if (!video_alive()) return;
  SDL_Event e;
  const size_t waiting_before = port_waiting_.size();
  while (SDL_PollEvent(&e)) handle_event(e);
  // The codes of this batch came now: a window change among its events (full screen) can take
  // longer than a key is held, and that time is the host's, not the listener's.
  const uint64_t done = now_us();
  for (size_t i = std::min(waiting_before, port_waiting_.size()); i < port_waiting_.size(); ++i)
    port_waiting_[i].t_us = done;
  if (need_redraw_ && have_picture_ && window_) render();
}

// The smallest integer multiple of the picture that covers the 4:3 area it is shown in: pixels
// stay sharp (nearest) up to it, and the last step to the window's size is smoothed (linear).
// Drawing on the CPU, the picture goes to the window in one step, nearest: the cheapest.
void DesktopHost::update_upscaled() {
  if (!renderer_) return;
  if (software_) {
    need_redraw_ = true;
    return;
  }
  int w = shown_w_, h = shown_h_;
  if (w <= 0 || h <= 0) SDL_GetRendererOutputSize(renderer_, &w, &h);
  int area_w = w, area_h = h;
  if (int64_t(w) * kLogicalHeight > int64_t(h) * kLogicalWidth)
    area_w = h * kLogicalWidth / kLogicalHeight;
  else
    area_h = w * kLogicalHeight / kLogicalWidth;
  int k = std::max((area_w + pc::kScreenWidth - 1) / pc::kScreenWidth, (area_h + pc::kScreenHeight - 1) / pc::kScreenHeight);
  k = std::clamp(k, 1, kMaxUpscale);
  if (k == upscale_ && (upscaled_ || !SDL_RenderTargetSupported(renderer_))) return;
  if (upscaled_) SDL_DestroyTexture(upscaled_);
  upscaled_ = nullptr;
  upscale_ = k;
  if (SDL_RenderTargetSupported(renderer_)) {
    upscaled_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, pc::kScreenWidth * k,
                                  pc::kScreenHeight * k);
    if (upscaled_) SDL_SetTextureScaleMode(upscaled_, SDL_ScaleModeLinear);
  }
  if (!upscaled_ && texture_) SDL_SetTextureScaleMode(texture_, SDL_ScaleModeLinear);
  need_redraw_ = true;
}

std::string DesktopHost::renderer_name() const {
  SDL_RendererInfo info{};
  return renderer_ && SDL_GetRendererInfo(renderer_, &info) == 0 ? info.name : "";
}

bool DesktopHost::fullscreen() const {
  return window_ && (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
}

void DesktopHost::toggle_fullscreen() {
  if (!window_) return;
  const pc::PumpWhileBlocked pump;  // SDL waits up to 100 ms for a window manager, twice
  fullscreen_ = !fullscreen_;
  if (fullscreen_) SDL_GetWindowSize(window_, &windowed_w_, &windowed_h_);
  size_watch_frames_ = kSizeWatchFrames;
  SDL_SetWindowFullscreen(window_, fullscreen_ ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  // Without a window manager the X server gives the window its size back without a word to
  // SDL, which keeps the screen's size: tell it the size the window had.
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  if (!fullscreen_ && windowed_w_ > 0 && (w != windowed_w_ || h != windowed_h_))
    SDL_SetWindowSize(window_, windowed_w_, windowed_h_);
  SDL_ShowCursor(fullscreen_ ? SDL_DISABLE : SDL_ENABLE);
  update_upscaled();
  need_redraw_ = true;
}

// Whether the picture at the next retrace may differ from the one on screen: video memory was
// written, or the DAC or a register the scan-out reads changed, since the picture was last looked
// at; or the window wants it drawn again. Cheap: no video memory is compared.
bool DesktopHost::picture_may_change() const {
  if (!window_) return false;
  if (!seen_valid_ || settle_frames_ > 0 || (need_redraw_ && have_picture_)) return true;
  const pc::VgaModel& v = pc::vga();
  return v.memory_writes != seen_memory_writes_ || v.start_address() != seen_start_ || v.latched_start != seen_start_ ||
         seen_max_scan_ != v.crtc[pc::kCrtcMaxScanLine] || seen_underline_ != v.crtc[pc::kCrtcUnderline] ||
         seen_dac_ != v.dac;
}

// Whether anything the picture is made of changed since it was last shown. Cheaper than a
// scan-out: an idle frame costs one comparison of the video memory on screen (in the unchained
// mode only the 400 rows from the start address; in mode 13h the whole planes).
bool DesktopHost::picture_changed() {
  const pc::VgaModel& v = pc::vga();
  const bool same_registers = seen_valid_ && seen_start_ == v.latched_start &&
                              seen_max_scan_ == v.crtc[pc::kCrtcMaxScanLine] &&
                              seen_underline_ == v.crtc[pc::kCrtcUnderline] && seen_dac_ == v.dac;
  if (same_registers && v.memory_writes == seen_memory_writes_) return false;  // nothing written
  seen_memory_writes_ = v.memory_writes;
  const auto [first, length] = v.displayed_range();
  // The range on screen, in at most two pieces (it wraps at the end of the planes).
  const uint32_t piece1 = std::min(length, pc::kVideoWindowSize - first);
  const struct {
    uint32_t offset, size;
  } pieces[2] = {{first, piece1}, {0, length - piece1}};
  bool same = same_registers;
  for (size_t p = 0; same && p < 4; ++p)
    for (const auto& r : pieces)
      if (same && r.size)
        same = std::memcmp(&seen_planes_[p * pc::kVideoWindowSize + r.offset], &v.planes[p][r.offset], r.size) == 0;
  if (same) return false;
  for (size_t p = 0; p < 4; ++p)
    for (const auto& r : pieces)
      if (r.size) std::memcpy(&seen_planes_[p * pc::kVideoWindowSize + r.offset], &v.planes[p][r.offset], r.size);
  seen_dac_ = v.dac;
  seen_start_ = v.latched_start;
  seen_max_scan_ = v.crtc[pc::kCrtcMaxScanLine];
  seen_underline_ = v.crtc[pc::kCrtcUnderline];
  seen_valid_ = true;
  return true;
}

void DesktopHost::present() {
  clock_.take_pending_picture();
  if (!window_ || !video_alive() || !texture_) return;
  if (picture_changed() && pc::vga().scan_out_argb(pixels_.data()) &&
      (!have_picture_ || std::memcmp(pixels_.data(), shown_.data(), kPixels * 4) != 0)) {
    shown_.swap(pixels_);
    SDL_UpdateTexture(texture_, nullptr, shown_.data(), pc::kScreenWidth * 4);
    have_picture_ = true;
    need_redraw_ = true;
  }
  if (settle_frames_ > 0) {
    --settle_frames_;
    need_redraw_ = true;
  }
  if (need_redraw_ && have_picture_) render();
}

// Where the picture goes: the part of the renderer's output that the window really shows. SDL's
// idea of the window's size can be wrong (a full screen that no window manager granted, a size
// given back after it without a word to SDL); the window system's own figure is taken when there
// is one, and SDL is told the window's size again when the two part after leaving full screen.
void DesktopHost::shown_area(int& w, int& h) {
  int out_w = 0, out_h = 0;
  SDL_GetRendererOutputSize(renderer_, &out_w, &out_h);
  w = out_w;
  h = out_h;
  // Asked of the window system (a round trip) only in full screen and for a second after it.
  if (!fullscreen_ && size_watch_frames_ == 0) return;
  if (size_watch_frames_ > 0) --size_watch_frames_;
  int real_w = 0, real_h = 0;
  if (!window_system_size(window_, real_w, real_h)) return;
  if (!(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) && (real_w != out_w || real_h != out_h)) {
    int sdl_w = 0, sdl_h = 0;
    SDL_GetWindowSize(window_, &sdl_w, &sdl_h);
    const pc::PumpWhileBlocked pump;  // SDL waits up to 100 ms for the window to change
    SDL_SetWindowSize(window_, sdl_w, sdl_h);  // SDL reads the window again and tells the renderer
    SDL_GetRendererOutputSize(renderer_, &out_w, &out_h);
  }
  w = std::min(real_w, out_w);
  h = std::min(real_h, out_h);
}

void DesktopHost::render() {
  need_redraw_ = false;
  int area_w = 0, area_h = 0;
  shown_area(area_w, area_h);
  if (area_w != shown_w_ || area_h != shown_h_) {
    shown_w_ = area_w;
    shown_h_ = area_h;
    update_upscaled();
  }
  // The picture at 4:3, as large as the area allows, in its middle.
  SDL_Rect to{0, 0, area_w, area_h};
  if (int64_t(area_w) * kLogicalHeight > int64_t(area_h) * kLogicalWidth)
    to.w = area_h * kLogicalWidth / kLogicalHeight;
  else
    to.h = area_w * kLogicalHeight / kLogicalWidth;
  to.x = (area_w - to.w) / 2;
  to.y = (area_h - to.h) / 2;
  SDL_Texture* source = upscaled_ ? upscaled_ : texture_;
  if (upscaled_) {
    SDL_SetRenderTarget(renderer_, upscaled_);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_SetRenderTarget(renderer_, nullptr);
  } else if (software_ && to.w > 0 && to.h > 0 && scale_in_software(to.w, to.h)) {
    source = scaled_;
  }
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, source, nullptr, &to);
  SDL_RenderPresent(renderer_);
  ++presents_;
}

// Drawing on the CPU, the picture is scaled here (nearest) into a texture of the size it is
// shown at, which SDL then copies as it is: SDL's own scaling copy took 2 to 6 ms a frame at
// 960 x 720, often enough to make the retrace after it late; this takes a fraction of a
// millisecond (each row worked out once, its repeats copied).
bool DesktopHost::scale_in_software(int w, int h) {
  if (!scaled_ || scaled_w_ != w || scaled_h_ != h) {
    if (scaled_) SDL_DestroyTexture(scaled_);
    // No alpha in the format: SDL copies the texture without blending.
    scaled_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (!scaled_) return false;
    scaled_w_ = w;
    scaled_h_ = h;
    column_of_.resize(size_t(w));
    for (int x = 0; x < w; ++x) column_of_[size_t(x)] = uint32_t(int64_t(x) * pc::kScreenWidth / w);
  }
  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(scaled_, nullptr, &pixels, &pitch) != 0) return false;
  auto* out = static_cast<uint8_t*>(pixels);
  int previous_row = -1;
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<uint32_t*>(out + size_t(y) * size_t(pitch));
    const int row = int(int64_t(y) * pc::kScreenHeight / h);
    if (row == previous_row) {
      std::memcpy(line, out + size_t(y - 1) * size_t(pitch), size_t(w) * 4);
      continue;
    }
    const uint32_t* in = &shown_[size_t(row) * pc::kScreenWidth];
    for (int x = 0; x < w; ++x) line[x] = in[column_of_[size_t(x)]];
    previous_row = row;
  }
  SDL_UnlockTexture(scaled_);
  return true;
}

}  // namespace desktop
