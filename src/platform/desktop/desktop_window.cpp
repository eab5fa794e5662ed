// The desktop host's window: the display check, opening and closing, full screen, the window's events.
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
  if (display && *display && !std::getenv("SDL_VIDEODRIVER") && x_display_answers()) {
    if (!SDL_GetHint(SDL_HINT_RENDER_DRIVER)) gl_probe_.want();  // asked once the menu is shown
    return true;
  }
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
  // An OpenGL renderer that draws on the CPU costs a core or more at 70 frames a second; SDL's
  // own software renderer, writing straight into the window, costs a fraction of that. Where the
  // start-up's probe found such a GL (or none), no GL is loaded here at all.
  bool take_software = false;
  if (!SDL_GetHint(SDL_HINT_RENDER_DRIVER)) {
    const GlKind gl = gl_probe_.result();
    if (gl == GlKind::software || gl == GlKind::none) {
      SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
      SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");  // the window's own pixels, no GL behind them
      take_software = true;
    }
  }
  window_ = SDL_CreateWindow("quillmar", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                             SDL_WINDOW_RESIZABLE);
  if (!window_) {
    error = SDL_GetError();
    return false;
  }
  SDL_SetWindowMinimumSize(window_, pc::kScreenWidth, pc::kScreenWidth * 3 / 4);
  // No vsync: presenting never holds up the program's own timeline.
  software_ = take_software;
  renderer_ = take_software ? SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE)
                            : SDL_CreateRenderer(window_, -1, SDL_RENDERER_TARGETTEXTURE);
  if (!renderer_ && !take_software) renderer_ = SDL_CreateRenderer(window_, -1, 0);
  if (renderer_ && !take_software && !SDL_GetHint(SDL_HINT_RENDER_DRIVER) && is_software_gl(renderer_)) {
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
  texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                               pc::kScreenWidth, pc::kScreenHeight);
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
  texture_stale_ = true;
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
    queues_seen_empty_ = false;
    if (events_.fd() >= 0 && t - last_pump_us_ < kEventFallbackUs && video_alive() && !window_input_waiting())
      return;
  }
  last_pump_us_ = last_check_us_ = t;
  queues_seen_empty_ = false;
  if (!video_alive()) return;
  SDL_Event e;
  while (SDL_PollEvent(&e)) handle_event(e);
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
  int k = std::max((area_w + pc::kScreenWidth - 1) / pc::kScreenWidth,
                   (area_h + pc::kScreenHeight - 1) / pc::kScreenHeight);
  k = std::clamp(k, 1, kMaxUpscale);
  if (k == upscale_ && (upscaled_ || !SDL_RenderTargetSupported(renderer_))) return;
  if (upscaled_) SDL_DestroyTexture(upscaled_);
  upscaled_ = nullptr;
  upscale_ = k;
  if (SDL_RenderTargetSupported(renderer_)) {
    upscaled_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET,
                                  pc::kScreenWidth * k, pc::kScreenHeight * k);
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
  return window_ &&
         (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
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

}  // namespace desktop
