#include "platform/desktop/window_events.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

namespace desktop {

bool x_display_answers() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

void WindowEvents::attach(SDL_Window* window) {
  detach();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  display_ = info.info.x11.display;
  fd_ = ConnectionNumber(static_cast<Display*>(display_));
}

void WindowEvents::detach() {
  display_ = nullptr;
  fd_ = -1;
}

bool WindowEvents::buffered() const {
  return display_ && XEventsQueued(static_cast<Display*>(display_), QueuedAlready) > 0;
}

}  // namespace desktop
