#pragma once
#include <cstdint>

// The connection the window's events come in on, so that the host can sleep until one comes
// instead of asking for events every few milliseconds.
struct SDL_Window;

namespace desktop {

// Whether the X server named by DISPLAY takes a connection (made and closed again): a millisecond,
// where bringing up SDL's video takes tens of them.
bool x_display_answers();

class WindowEvents {
 public:
  // Takes the window system's connection of `window`; without one that can be told (a video
  // driver other than X11), fd() stays -1 and the host asks for events on a timer instead.
  void attach(SDL_Window* window);
  void detach();
  ~WindowEvents() { detach(); }
  void drop_fd();  // the connection failed: no more waiting on it
  int fd() const { return fd_; }
  // Sleeps until the connection has something or `timeout_ns` has passed (or a signal comes):
  // true when it has something (or failed: then fd() is -1 after).
  bool wait(uint64_t timeout_ns);
  // Events the window system's library has already read from the connection (while SDL drew or
  // asked it something) and not handed on: the connection shows nothing more for them.
  bool buffered() const;

 private:
  void* display_ = nullptr;  // the X11 Display
  void* xlib_ = nullptr;
  void* events_queued_ = nullptr;  // XEventsQueued
  int fd_ = -1;
  int epoll_fd_ = -1;  // watches fd_: a sleep on it costs what a plain sleep costs, a poll() more
};

}  // namespace desktop
