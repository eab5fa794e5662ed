#pragma once
// The size a window really has on the screen, as the window system tells it, which is not always
// what SDL believes: under X without a window manager a request for full screen is never
// answered, and SDL takes the screen's size all the same.
struct SDL_Window;

namespace desktop {

// The window's size in pixels from the window system; false when it cannot tell (another video
// driver than X11), and then SDL's own figure stands.
bool window_system_size(SDL_Window* window, int& width, int& height);

}  // namespace desktop
