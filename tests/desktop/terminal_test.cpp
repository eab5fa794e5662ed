// The terminal as the console, on a real pseudo-terminal: keys in raw mode, text in UTF-8, and
// the terminal's settings back as they were on every way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

class ProbeOnTerminal {
 public:
  ProbeOnTerminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    tcgetattr(slave_, &original_);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      close(slave_);
      setenv("LC_ALL", "C.UTF-8", 1);
      execl(QUILL_TERMINAL_PROBE, QUILL_TERMINAL_PROBE, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ProbeOnTerminal() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }

  // Reads the terminal's screen until `text` appears (at most 5 s).
  bool await(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buffer[256];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) output_.append(buffer, size_t(n));
      }
    }
    return true;
  }
  void type(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // The exit status as waitpid gives it; -1 when the program did not end within 5 s.
  int wait_exit() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      usleep(10000);
    }
    return -1;
  }
  termios now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  const termios& original() const { return original_; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  termios original_{};
  std::string output_;
};

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(Terminal, RawWhileRunningAndRestoredOnEveryWayOut) {
  const struct Case {
    const char* what;
    int signal;         // sent to the program, or 0
    const char* typed;  // typed into the terminal, or ""
    bool exits;         // true: ends with `code`; false: killed by `code` as a signal
    int code;
  } cases[] = {
      {"SIGTERM: the orderly way out", SIGTERM, "", true, 3},
      {"SIGINT", SIGINT, "", true, 3},
      {"SIGHUP", SIGHUP, "", true, 3},
      {"Ctrl+C typed: still a signal in raw mode", 0, "\x03", true, 3},
      {"the program ends by itself", 0, "q", true, 0},
      {"an exception nobody catches", 0, "x", false, SIGABRT},
      {"a crash", 0, "s", false, SIGSEGV},
  };
  for (const Case& c : cases) {
    ProbeOnTerminal probe;
    ASSERT_GT(probe.pid(), 0);
    ASSERT_TRUE(probe.await("ready")) << c.what << ": " << probe.output();
    const termios raw = probe.now();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u) << c.what;
    EXPECT_NE(raw.c_lflag & ISIG, 0u) << c.what;
    EXPECT_FALSE(same_settings(raw, probe.original())) << c.what;
    if (c.signal) kill(probe.pid(), c.signal);
    if (*c.typed) probe.type(c.typed);
    const int status = probe.wait_exit();
    ASSERT_NE(status, -1) << c.what << ": still running";
    if (c.exits) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << c.what << ": status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.code) << c.what << ": status " << status;
    }
    EXPECT_TRUE(same_settings(probe.now(), probe.original())) << c.what << ": the terminal is not restored";
  }
}

// Keys typed into a real terminal: an arrow's escape sequence as 0 and its scan code, a lone Esc,
// Enter as 13; the closing text's frame characters come out as UTF-8.
TEST(Terminal, KeysAndTextThroughARealTerminal) {
  ProbeOnTerminal probe;
  ASSERT_TRUE(probe.await("ready"));
  probe.type("\x1b[A");
  EXPECT_TRUE(probe.await("key 00 port 48")) << probe.output();
  EXPECT_TRUE(probe.await("key 48 port 48")) << probe.output();
  probe.type("\x1b");
  EXPECT_TRUE(probe.await("key 1B port 01")) << probe.output();
  probe.type("\r");
  EXPECT_TRUE(probe.await("key 0D port 1C")) << probe.output();
  probe.type("f");
  EXPECT_TRUE(probe.await("\u250C\u2500\u2502\u2518\u00B7")) << probe.output();
  probe.type("q");
  EXPECT_NE(probe.wait_exit(), -1);
}

}  // namespace
