/*
 * Lets the host sleep on the X connection that SDL opened. attach borrows the display and puts its
 * descriptor into an epoll set; wait sleeps on that set, or in ppoll when there is none. Events
 * already in Xlib's queue do not wake the descriptor, so buffered has to be asked before a sleep.
 * detach gives back the library handle and the epoll descriptor, but leaves the display and its
 * connection to SDL.
 */
#include "platform/desktop/window_events.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace desktop {

// Xlib is taken the way SDL takes it, loaded at run time: a program that is not on X never loads it.
namespace {
template <typename F>
F xlib_function(void* xlib, const char* name) {
  return xlib ? reinterpret_cast<F>(dlsym(xlib, name)) : nullptr;
}
}  // namespace

bool x_display_answers() {
  void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  const auto open = xlib_function<Display* (*)(const char*)>(xlib, "XOpenDisplay");
  const auto close_display = xlib_function<int (*)(Display*)>(xlib, "XCloseDisplay");
  // Both functions must be found before anything is opened, so that a connection made here can be
  // closed.
  Display* display = open && close_display ? open(nullptr) : nullptr;
  if (display) close_display(display);
  if (xlib) dlclose(xlib);
  return display != nullptr;
}

void WindowEvents::attach(SDL_Window* window) {
  detach();
  SDL_SysWMinfo info;
  // SDL_GetWindowWMInfo fails unless the caller has filled in the version.
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  xlib_ = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);  // SDL's own copy, held while the window is
  events_queued_ = xlib_ ? dlsym(xlib_, "XEventsQueued") : nullptr;
  display_ = info.info.x11.display;
  fd_ = ConnectionNumber(static_cast<Display*>(display_));
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  // If the descriptor cannot be added, the set is given up and wait uses ppoll.
  if (epoll_fd_ >= 0 && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &e) != 0) {
    close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

void WindowEvents::detach() {
  display_ = nullptr;
  events_queued_ = nullptr;
  if (xlib_) dlclose(xlib_);
  xlib_ = nullptr;
  drop_fd();
}

void WindowEvents::drop_fd() {
  fd_ = -1;
  if (epoll_fd_ >= 0) close(epoll_fd_);
  epoll_fd_ = -1;
}

bool WindowEvents::wait(uint64_t timeout_ns) {
  if (fd_ < 0) return false;
  // 1500000000 ns becomes 1 s and 500000000 ns.
  const timespec timeout{time_t(timeout_ns / 1000000000ull), long(timeout_ns % 1000000000ull)};
  uint32_t revents = 0;
  if (epoll_fd_ >= 0) {
    epoll_event e{};
    const int n = epoll_pwait2(epoll_fd_, &e, 1, &timeout, nullptr);
    if (n == 0 || (n < 0 && errno == EINTR)) return false;
    if (n < 0) {  // epoll_pwait2 unknown to the kernel (before Linux 5.11): poll from now on
      close(epoll_fd_);
      epoll_fd_ = -1;
      return false;
    }
    // Both failure flags become POLLHUP, so one test below serves either way of waiting.
    revents = e.events & (EPOLLHUP | EPOLLERR) ? POLLHUP : POLLIN;
  } else {
    pollfd p{fd_, POLLIN, 0};
    if (ppoll(&p, 1, &timeout, nullptr) <= 0) return false;
    revents = uint32_t(p.revents);
  }
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) drop_fd();  // the connection is gone: sleep on a timer
  return true;
}

bool WindowEvents::buffered() const {
  using EventsQueued = int (*)(Display*, int);
  // QueuedAlready only counts what is in the queue; it neither reads the connection nor flushes
  // output.
  return display_ && events_queued_ &&
         reinterpret_cast<EventsQueued>(events_queued_)(static_cast<Display*>(display_), QueuedAlready) > 0;
}

}  // namespace desktop
