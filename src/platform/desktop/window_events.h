#pragma once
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
  void drop_fd() { fd_ = -1; }  // the connection failed: no more waiting on it
  int fd() const { return fd_; }
  // Events the window system's library has already read from the connection (while SDL drew or
  // asked it something) and not handed on: the connection shows nothing more for them.
  bool buffered() const;

 private:
  void* display_ = nullptr;  // the X11 Display
  int fd_ = -1;
};

}  // namespace desktop
