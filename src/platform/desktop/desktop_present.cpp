// The desktop host's picture: whether it changed, the scan-out, scaling and presenting it.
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

// Whether the picture at the next retrace may differ from the one on screen: video memory was
// written, or the DAC or a register the scan-out reads changed, since the picture was last looked
// at; or the window wants it drawn again. Cheap: no video memory is compared.
bool DesktopHost::picture_may_change() const {
  if (!window_) return false;
  if (!seen_valid_ || settle_frames_ > 0 || (need_redraw_ && have_picture_)) return true;
  const pc::VgaModel& v = pc::vga();
  return v.memory_writes != seen_memory_writes_ || v.start_address() != seen_start_ ||
         v.latched_start != seen_start_ || seen_max_scan_ != v.crtc[pc::kCrtcMaxScanLine] ||
         seen_underline_ != v.crtc[pc::kCrtcUnderline] || seen_dac_ != v.dac;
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
  const struct { uint32_t offset, size; } pieces[2] = {{first, piece1}, {0, length - piece1}};
  bool same = same_registers;
  for (size_t p = 0; same && p < 4; ++p)
    for (const auto& r : pieces)
      if (same && r.size)
        same = std::memcmp(&seen_planes_[p * pc::kVideoWindowSize + r.offset], &v.planes[p][r.offset],
                           r.size) == 0;
  if (same) return false;
  for (size_t p = 0; p < 4; ++p)
    for (const auto& r : pieces)
      if (r.size)
        std::memcpy(&seen_planes_[p * pc::kVideoWindowSize + r.offset], &v.planes[p][r.offset], r.size);
  seen_dac_ = v.dac;
  seen_start_ = v.latched_start;
  seen_max_scan_ = v.crtc[pc::kCrtcMaxScanLine];
  seen_underline_ = v.crtc[pc::kCrtcUnderline];
  seen_valid_ = true;
  return true;
}

void DesktopHost::present() {
  clock_.take_pending_picture();
  queues_seen_empty_ = false;  // drawing talks to the window system
  if (!window_ || !video_alive() || !texture_) return;
  if (picture_changed() && pc::vga().scan_out_argb(pixels_.data()) &&
      (!have_picture_ || std::memcmp(pixels_.data(), shown_.data(), kPixels * 4) != 0)) {
    shown_.swap(pixels_);
    texture_stale_ = true;  // handed to SDL when a drawing takes it from there (render)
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
    const pc::PumpWhileBlocked pump;           // SDL waits up to 100 ms for the window to change
    SDL_SetWindowSize(window_, sdl_w, sdl_h);  // SDL reads the window again and tells the renderer
    SDL_GetRendererOutputSize(renderer_, &out_w, &out_h);
  }
  w = std::min(real_w, out_w);
  h = std::min(real_h, out_h);
}

void DesktopHost::render() {
  queues_seen_empty_ = false;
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
  // Drawing on the CPU, the picture is scaled from shown_ straight into scaled_: the texture of
  // the card's picture is filled only when a drawing takes the picture from it.
  const bool from_scaled = !upscaled_ && software_ && to.w > 0 && to.h > 0 && scale_in_software(to.w, to.h);
  if (!from_scaled && texture_stale_) {
    SDL_UpdateTexture(texture_, nullptr, shown_.data(), pc::kScreenWidth * 4);
    texture_stale_ = false;
  }
  if (upscaled_) {
    SDL_SetRenderTarget(renderer_, upscaled_);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_SetRenderTarget(renderer_, nullptr);
  } else if (from_scaled) {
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
