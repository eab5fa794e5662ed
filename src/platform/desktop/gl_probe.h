#pragma once
// Whether OpenGL on this display draws on the CPU (llvmpipe and its kin: Xvfb, many virtual
// machines, remote X), asked of a child process at start-up, so that the program itself never
// loads the GL driver when it then draws with SDL's software renderer (Mesa's driver alone holds
// tens of megabytes and a thread for each core). The child starts once the device menu is on
// the terminal, runs while the menu waits, and is done long before the window opens.
#include <sys/types.h>

struct SDL_Renderer;

namespace desktop {

enum class GlKind { unknown, hardware, software, none };

class GlProbe {
 public:
  GlProbe() = default;
  ~GlProbe();
  GlProbe(const GlProbe&) = delete;
  GlProbe& operator=(const GlProbe&) = delete;

  // The answer will be needed: start() then starts the child.
  void want() { wanted_ = true; }
  // Starts the child when wanted and not yet started; only while this process has a single
  // thread and no part of SDL up (a child would share them), otherwise the answer stays unknown
  // and the window finds out for itself, loading GL.
  void start();
  // The child's answer, waiting for it if it is still at work; unknown when it could not tell.
  GlKind result();

 private:
  bool wanted_ = false;
  pid_t child_ = -1;
  GlKind kind_ = GlKind::unknown;
};

// The renderer is OpenGL drawn on the CPU.
bool is_software_gl(SDL_Renderer* renderer);

}  // namespace desktop
