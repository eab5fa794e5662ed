#include "platform/desktop/window_size.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

namespace desktop {

// Xlib is SDL's, loaded by it when it drives an X display: the one call is taken from that copy,
// never loading Xlib for a program that is not on X (nor keeping it loaded after SDL lets go).
bool window_system_size(SDL_Window* window, int& width, int& height) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (!xlib) return false;
  using GetAttributes = Status (*)(Display*, Window, XWindowAttributes*);
  const auto get_attributes = reinterpret_cast<GetAttributes>(dlsym(xlib, "XGetWindowAttributes"));
  XWindowAttributes attributes{};
  const bool known =
      get_attributes && get_attributes(info.info.x11.display, info.info.x11.window, &attributes);
  dlclose(xlib);
  if (!known) return false;
  width = attributes.width;
  height = attributes.height;
  return width > 0 && height > 0;
}

}  // namespace desktop
