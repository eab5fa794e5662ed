#pragma once
// The terminal the program was started from, for the life of the program: standard input in raw,
// no-echo mode (Ctrl+C still a signal), restored on every way out and while the program is
// stopped (Ctrl+Z) or runs in the background, raw again when it is back in the foreground; and
// the signals that end the program, turned into a quit request that the host delivers in order.
namespace desktop {

class TerminalSession {
 public:
  // Puts `fd` into raw mode when it is a terminal, and installs the signal handlers either way.
  explicit TerminalSession(int fd = 0);
  ~TerminalSession();  // restores the terminal and the signal handlers
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  bool is_terminal() const;
  // The terminal's settings as they were before, again and for good (also done at exit and on
  // every signal that ends the program); safe to call more than once.
  static void restore();
};

// Set by SIGINT, SIGTERM and SIGHUP. The host turns it into one pc::QuitRequest. Further such
// signals within a second of the first are the same request; one later than that, while the
// program is still on its way out, ends the process at once. SIGPIPE is ignored: writing to a
// closed standard output fails, and the host says so.
bool quit_signal_received();

}  // namespace desktop
