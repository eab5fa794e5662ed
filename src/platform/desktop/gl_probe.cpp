/*
 * Forks a child that creates a hidden SDL OpenGL renderer and reports through its exit status what
 * it got. GlProbe::result() calls start() itself, so a probe that was wanted but not yet launched
 * still runs, then waits for the status. Between calls child_ holds the pid, and a negative value
 * means there is nothing to wait for or kill.
 */
#include "platform/desktop/gl_probe.h"

#include <SDL2/SDL.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace desktop {
namespace {

constexpr int kHardware = 10, kSoftware = 11, kNone = 12;  // the child's exit statuses

// Returns -1 when the directory cannot be opened; start() compares with 1, so that too prevents
// the fork.
int thread_count() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

[[noreturn]] void probe_in_child() {
  for (int s = 1; s < 32; ++s) signal(s, SIG_DFL);  // the parent's handlers restore its terminal
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) _exit(kNone);
  SDL_Window* w = SDL_CreateWindow("", 0, 0, 64, 64, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
  SDL_Renderer* r = w ? SDL_CreateRenderer(w, -1, 0) : nullptr;
  _exit(!r ? kNone : is_software_gl(r) ? kSoftware : kHardware);  // no clean-up: the process ends
}

}  // namespace

bool is_software_gl(SDL_Renderer* renderer) {
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(renderer, &info) != 0 || std::strncmp(info.name, "opengl", 6) != 0) return false;
  using GetString = const unsigned char* (*)(unsigned);
  const auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  if (!get_string) return false;
  const auto* name = reinterpret_cast<const char*>(get_string(0x1F01));  // GL_RENDERER
  if (!name) return false;
  for (const char* soft : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"})
    if (std::strstr(name, soft)) return true;
  return false;
}

void GlProbe::start() {
  if (!wanted_) return;
  // Cleared before the checks below, so a refused or failed start is not tried again until want()
  // is called.
  wanted_ = false;
  // A child would share SDL's connections and threads of this process.
  if (SDL_WasInit(0) != 0 || thread_count() != 1) return;
  const pid_t pid = fork();
  if (pid == 0) probe_in_child();
  child_ = pid;  // -1: no child, the answer stays unknown
}

GlKind GlProbe::result() {
  start();
  if (child_ < 0) return kind_;
  int status = 0;
  pid_t got;
  do got = waitpid(child_, &status, 0);
  while (got < 0 && errno == EINTR);
  // Forgotten once reaped: the destructor must not signal a pid the system may have reused, and
  // later calls return the stored kind_.
  child_ = -1;
  // A child that died from a signal, say in a crashing driver, leaves kind_ as it was.
  if (got > 0 && WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kHardware: kind_ = GlKind::hardware; break;
      case kSoftware: kind_ = GlKind::software; break;
      case kNone: kind_ = GlKind::none; break;
      default: break;
    }
  }
  return kind_;
}

GlProbe::~GlProbe() {
  if (child_ < 0) return;
  kill(child_, SIGKILL);
  waitpid(child_, nullptr, 0);
}

}  // namespace desktop
