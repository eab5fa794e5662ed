// The desktop host: its start and end, time, the retrace waits and the interrupt mask, quitting.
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
#include "platform/desktop/host_figures.h"
#include "platform/desktop/keymap.h"
#include "platform/desktop/terminal.h"
#include "platform/desktop/window_size.h"
#include "platform/frame_clock.h"

namespace desktop {

using namespace host_figures;

namespace {

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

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
    std::fprintf(stderr, "quillmar: cannot write to standard output (%s): the text is lost\n",
                 std::strerror(EBADF));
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
    why = std::string("SDL's ") + (driver ? driver : "audio") +
          " driver: " + (device ? "a device opens now" : SDL_GetError());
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
  // connection does, at once). After a sleep that nothing ended, with no call to the window
  // since, there can be none: the queues are not looked at again.
  if (!queues_seen_empty_ && (events_.buffered() || SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)))
    return pump_events(now_us(), true);
  const uint64_t t = now_us();
  if (t >= t_us) return;
  if (!events_.wait((t_us - t) * 1000)) {
    // Nothing came while it slept, until t_us: no need to look again at once.
    last_check_us_ = t_us;
    queues_seen_empty_ = true;
    return;
  }
  pump_events(now_us(), true);
}

// When the next retrace matters to the window: when it brings a picture that may differ from the
// one on screen. Otherwise (UINT64_MAX) a sleep need not end for it.
uint64_t DesktopHost::next_wake_for_picture(uint64_t t_us) const {
  if (!window_ || !picture_may_change()) return UINT64_MAX;
  return pc::next_retrace_after(t_us);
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
      frame_stats_.late +=
          passed - 1 + (t_us - pc::retrace_start_us(clock_.retraces()) > kLateFrameUs ? 1 : 0);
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
  while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_AUDIODEVICEREMOVED, SDL_AUDIODEVICEREMOVED) > 0)
    handle_event(e);
}

void DesktopHost::audio_device_lost() {
  if (audio_lost_) return;
  audio_lost_ = true;
  const char* reason = SDL_GetError();
  std::fprintf(stderr, "quillmar: the sound device stopped working%s%s%s; stopping.\n", *reason ? " (" : "",
               reason, *reason ? ")" : "");
  quit_requested_ = true;
}

void DesktopHost::check_quit() {
  if (quit_thrown_) return;
  if (quit_requested_ || quit_signal_received()) {
    quit_thrown_ = true;
    throw pc::QuitRequest{};
  }
}

uint64_t DesktopHost::enter(Call call, bool may_present, bool may_throw) {
  core_.enter(call == Call::poll);
  uint64_t t = now_us();
  catch_up(t);
  if (window_)
    pump_events(t, false);
  else if (t - last_audio_check_us_ >= kAudioCheckUs)
    check_audio_device(t);
  if (may_present && clock_.pending_picture()) {
    present();
    t = now_us();  // a drawing takes a millisecond or more
  }
  if (may_throw) check_quit();
  return t;
}

void DesktopHost::before_start_address_write() { catch_up(now_us()); }

void DesktopHost::pause_ms(uint32_t milliseconds) {
  uint64_t t = enter(Call::other, true, true);
  const uint64_t deadline = t + uint64_t(milliseconds) * 1000;
  for (; t < deadline; t = enter(Call::other, true, true)) {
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
  }
}

// Before the mask: window events end the sleep early, and a quit request is answered.
void DesktopHost::sleep_before_mask(uint64_t t_us) {
  sleep_or_event(t_us);
  check_quit();
}

// Inside the masked poll: no window work and no quit request, and no signal cuts the sleep short.
void DesktopHost::sleep_in_poll(uint64_t t_us) {
  while (now_us() < t_us) sleep_until(t_us);
}

void DesktopHost::disable_interrupts() {
  // The wait runs from the moment the program began to wait: when the picture presented on the
  // way in takes past the start of the next retrace, the wait returns at once, a little late,
  // where it would otherwise return a whole frame later.
  const uint64_t called = now_us();
  enter(Call::other, true, true);
  core_.mask(called);
}

void DesktopHost::enable_interrupts() { core_.unmask(); }

uint8_t DesktopHost::input_status() { return core_.read_status(); }

}  // namespace desktop
