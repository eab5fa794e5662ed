#include "platform/desktop/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace desktop {
namespace {

// Everything here is read by the signal handlers: plain globals set before they are installed.
int g_fd = -1;
bool g_saved = false;     // g_original holds settings to restore
bool g_raw = false;       // the terminal is in our raw mode now
bool g_keep_raw = false;  // the session wants raw mode whenever the program has the terminal
termios g_original{};
termios g_raw_settings{};
volatile sig_atomic_t g_quit_signals = 0;  // signals received and not yet answered
timespec g_first_quit{};                   // when the first of them came
bool g_installed = false;

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
// SIGPIPE is not among them: a closed standard output is a write that fails, told on standard
// error like any other (the host's console), not a silent death.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS,  SIGFPE, SIGILL,  SIGABRT,
                                 SIGQUIT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};
// Signals that come this soon after the first are the same request: `timeout` sends SIGTERM to
// the program and then to its group, a terminal that hangs up sends SIGHUP from the kernel and
// from the shell. One later than this is a person who insists.
constexpr long kSameRequestNs = 1'000'000'000;
struct sigaction g_previous[65];
alignas(16) char g_alt_stack[64 * 1024];

void restore_now() {  // async-signal-safe
  if (g_saved && g_raw) {
    tcsetattr(g_fd, TCSAFLUSH, &g_original);
    g_raw = false;
  }
}

void apply_raw() {
  if (g_saved && tcsetattr(g_fd, TCSAFLUSH, &g_raw_settings) == 0) g_raw = true;
}

void die_by(int sig) {  // restores, then lets the signal do what it would have done
  g_keep_raw = false;
  restore_now();
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

void on_quit_signal(int sig) {  // async-signal-safe
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (g_quit_signals > 0) {
    const long long since_ns =
        (now.tv_sec - g_first_quit.tv_sec) * 1'000'000'000LL + (now.tv_nsec - g_first_quit.tv_nsec);
    if (since_ns >= kSameRequestNs) die_by(sig);  // still on its way out: the listener insists
    return;
  }
  g_first_quit = now;
  g_quit_signals = g_quit_signals + 1;
}

void on_fatal_signal(int sig) { die_by(sig); }

// Raw mode again, if the session wants it and the program has the terminal: a process in the
// background that set the terminal would be stopped for it (SIGTTOU), and the shell owns it then.
// After a stop the program never saw (SIGSTOP) the shell has put its own settings back while our
// flag still says raw: what counts is what the terminal holds.
void reapply_raw() {  // async-signal-safe
  if (!g_keep_raw || tcgetpgrp(g_fd) != getpgrp()) return;
  termios now{};
  if (tcgetattr(g_fd, &now) != 0) return;
  if (now.c_lflag != g_raw_settings.c_lflag || now.c_iflag != g_raw_settings.c_iflag ||
      now.c_cc[VMIN] != g_raw_settings.c_cc[VMIN] || now.c_cc[VTIME] != g_raw_settings.c_cc[VTIME])
    apply_raw();
}

void on_stop_signal(int) {  // Ctrl+Z: the shell gets its terminal back as it was
  const int saved = errno;
  restore_now();
  signal(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTSTP);
  // Continued.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
  reapply_raw();  // continued in the foreground; in the background, SIGCONT at `fg` does it
  errno = saved;
}

// Continued: by `fg` (in the foreground now), by `bg` (still in the background: the terminal is
// left to the shell), or after a stop this program never saw (SIGSTOP).
void on_continue_signal(int) {
  const int saved = errno;
  reapply_raw();
  errno = saved;
}

void at_exit() {
  g_keep_raw = false;
  restore_now();
}

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, &g_previous[sig]);
}

}  // namespace

TerminalSession::TerminalSession(int fd) {
  g_fd = fd;
  if (isatty(fd) && tcgetattr(fd, &g_original) == 0) {
    g_saved = true;
    g_raw_settings = g_original;
    // Keys arrive one by one, unechoed; Enter comes as 13; Ctrl+C and Ctrl+Z stay signals.
    g_raw_settings.c_lflag &= tcflag_t(~(ICANON | ECHO | ECHONL | IEXTEN));
    g_raw_settings.c_lflag |= ISIG;
    g_raw_settings.c_iflag &= tcflag_t(~(ICRNL | INLCR | IGNCR | IXON | ISTRIP));
    g_raw_settings.c_cc[VMIN] = 0;
    g_raw_settings.c_cc[VTIME] = 0;
    apply_raw();
    g_keep_raw = g_raw;
  }
  static bool exit_hook = false;
  if (!exit_hook) {
    std::atexit(at_exit);
    exit_hook = true;
  }
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  sigaltstack(&ss, nullptr);  // a stack overflow still restores the terminal
  for (int sig : kQuitSignals) install(sig, on_quit_signal, 0);
  for (int sig : kFatalSignals) install(sig, on_fatal_signal, SA_ONSTACK);
  install(SIGPIPE, SIG_IGN, 0);
  install(SIGTSTP, on_stop_signal, SA_RESTART);
  install(SIGCONT, on_continue_signal, SA_RESTART);
  g_installed = true;
}

TerminalSession::~TerminalSession() {
  g_keep_raw = false;
  restore_now();
  if (g_installed) {
    for (int sig : kQuitSignals) sigaction(sig, &g_previous[sig], nullptr);
    for (int sig : kFatalSignals) sigaction(sig, &g_previous[sig], nullptr);
    sigaction(SIGPIPE, &g_previous[SIGPIPE], nullptr);
    sigaction(SIGTSTP, &g_previous[SIGTSTP], nullptr);
    sigaction(SIGCONT, &g_previous[SIGCONT], nullptr);
    g_installed = false;
  }
  g_saved = false;
}

bool TerminalSession::is_terminal() const { return g_saved; }

void TerminalSession::restore() {
  g_keep_raw = false;  // for good: a later continue leaves the terminal as it is
  restore_now();
}

bool quit_signal_received() { return g_quit_signals > 0; }

}  // namespace desktop
