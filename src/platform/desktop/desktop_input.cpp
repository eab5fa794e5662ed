// The desktop host's input and console: keys from the terminal and the window, port 60h, SDL's events, the
// console's text.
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

// Decodes UTF-8 text input; malformed bytes are skipped.
template <typename F>
void for_each_code_point(const char* text, F f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    uint32_t cp = *p;
    int extra = 0;
    if (cp >= 0xF0)
      cp &= 0x07, extra = 3;
    else if (cp >= 0xE0)
      cp &= 0x0F, extra = 2;
    else if (cp >= 0xC0)
      cp &= 0x1F, extra = 1;
    else if (cp >= 0x80) {
      ++p;
      continue;
    }
    ++p;
    bool ok = true;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = cp << 6 | (*p & 0x3F);
    }
    if (ok) f(cp);
  }
}

}  // namespace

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
            port_.send(k.make_code, t);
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
      port_.send(k.make_code, t);
      release_at_us_ = t + kTerminalKeyHoldUs;
    }
  }
  if (release_at_us_ && t >= release_at_us_) {
    port_.send(uint8_t(port_.newest() | 0x80), t);
    release_at_us_ = 0;
  }
  port_.advance(t);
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

// A loop waiting for a key (RealTimeCore::empty_poll_waits) waits a little, or until a key comes.
void DesktopHost::idle_poll() {
  if (!core_.empty_poll_waits()) return;
  check_input_ended();
  wait_for_input(kIdleUs);
  enter(Call::poll, true, true);
  pump_keys(now_us());
}

// Waiting for a key in text mode when standard input has ended (a file or a pipe read to its end,
// a terminal gone): none can ever come, so the program is asked to stop, once.
void DesktopHost::check_input_ended() {
  if (window_ || !input_done_ || input_fd_ < 0 || !keys_.empty() || decoder_.deadline_us() || quit_thrown_)
    return;
  std::fprintf(stderr, "quillmar: standard input has ended, no key can come; stopping.\n");
  quit_thrown_ = true;
  throw pc::QuitRequest{};
}

bool DesktopHost::console_key_waiting() {
  pump_keys(enter(Call::poll, true, true));
  if (keys_.empty()) idle_poll();
  if (!keys_.empty()) core_.key_found();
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

// The port shows every key up to the read: the window's events are taken in at each read, not
// only every kEventPumpUs, so that a key held through two reads is seen by the second.
uint8_t DesktopHost::keyboard_data_port() {
  uint64_t t = enter(Call::poll, true, true);
  if (window_ && (events_.fd() < 0 || window_input_waiting())) {
    pump_events(t, true);
    t = now_us();
  }
  pump_keys(t);
  if (port_.code() == last_port_read_ && !port_.has_waiting()) idle_poll();
  if (port_.code() != last_port_read_) core_.key_found();
  last_port_read_ = port_.code();
  return port_.code();
}

// SDL stamps an event with its millisecond clock when it takes the event off the window's
// connection (inside a call of ours that may have lasted a while); the event's age on that clock
// dates it on ours.
uint64_t DesktopHost::event_time_us(uint32_t sdl_ms) const {
  const uint64_t now = now_us();
  const uint64_t age_us = uint64_t(uint32_t(SDL_GetTicks() - sdl_ms)) * 1000;
  return age_us < now ? now - age_us : 0;
}

void DesktopHost::handle_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT: quit_requested_ = true; break;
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
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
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
        port_.send(make, event_time_us(e.key.timestamp));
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
        port_.send(uint8_t(make | 0x80), event_time_us(e.key.timestamp));
        release_at_us_ = 0;
      }
      break;
    }
    case SDL_TEXTINPUT:
      for_each_code_point(e.text.text, [&](uint32_t cp) {
        if (const uint8_t b = console_byte_for_code_point(cp)) keys_.push_back(b);
      });
      break;
    default: break;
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
  gl_probe_.start();  // the text is out: the window's GL is asked after meanwhile
}

}  // namespace desktop
