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
#include <fstream>
#include <functional>
#include <iterator>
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
  void type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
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
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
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

// Several quit signals: those within a moment of the first (what `timeout` and a hang-up send)
// are the same request and the way out stays orderly; one that comes a second and more later,
// while the program is still on its way out, ends it at once; either way the terminal is
// restored.
TEST(Terminal, SignalsInARowAreOneRequestAndALaterOneEndsAtOnce) {
  const struct Case {
    const char* what;
    int signal;
    int delay_ms;  // between the first signal and the second
    bool orderly;  // ends with status 3; otherwise killed by the signal
  } cases[] = {
      {"two SIGTERMs at once", SIGTERM, 0, true},
      {"two SIGHUPs at once", SIGHUP, 0, true},
      {"SIGINT twice within a tenth of a second", SIGINT, 100, true},
      {"SIGTERM again after a second and a half", SIGTERM, 1500, false},
  };
  for (const Case& c : cases) {
    ProbeOnTerminal probe;
    ASSERT_GT(probe.pid(), 0);
    ASSERT_TRUE(probe.await("ready")) << c.what << ": " << probe.output();
    probe.type("w");  // the way out takes three seconds
    ASSERT_TRUE(probe.await("key 77")) << c.what << ": " << probe.output();
    kill(probe.pid(), c.signal);
    if (c.delay_ms) usleep(useconds_t(c.delay_ms) * 1000);
    kill(probe.pid(), c.signal);
    const int status = probe.wait_exit();
    ASSERT_NE(status, -1) << c.what << ": still running";
    if (c.orderly) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.what << ": status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.what << ": status " << status;
    }
    EXPECT_TRUE(same_settings(probe.now(), probe.original())) << c.what << ": the terminal is not restored";
  }
}

// The probe as a job of a small shell of the test's own, which owns the terminal as a shell
// does: the probe in a process group of its own in the foreground; `bg` gives the terminal back
// to the shell, with the shell's settings, and continues the probe; `fg` hands the terminal to
// the probe and continues it.
class ProbeAsAJob {
 public:
  ProbeAsAJob() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    tcgetattr(slave_, &original_);
    int commands[2], reports[2];
    if (pipe(commands) != 0 || pipe(reports) != 0) return;
    shell_ = fork();
    if (shell_ == 0) {
      close(commands[1]);
      close(reports[0]);
      run_shell(commands[0], reports[1]);
    }
    close(commands[0]);
    close(reports[1]);
    commands_ = commands[1];
    if (read(reports[0], &probe_, sizeof probe_) != sizeof probe_) probe_ = -1;
    close(reports[0]);
  }
  ~ProbeAsAJob() {
    if (probe_ > 0) kill(probe_, SIGKILL);
    if (shell_ > 0) {
      kill(shell_, SIGKILL);
      waitpid(shell_, nullptr, 0);
    }
    close(commands_);
    close(master_);
    close(slave_);
  }

  void command(char c) { ASSERT_EQ(write(commands_, &c, 1), 1); }
  void type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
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
  // The probe's state letter from /proc ('T' stopped), once it is `want` (at most 5 s).
  bool await_state(bool stopped) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream f("/proc/" + std::to_string(probe_) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const size_t close_paren = stat.rfind(')');
      if (close_paren != std::string::npos && close_paren + 2 < stat.size() &&
          (stat[close_paren + 2] == 'T') == stopped)
        return true;
      usleep(10000);
    }
    return false;
  }
  bool await_settings(const std::function<bool(const termios&)>& want) {
    for (int i = 0; i < 200; ++i) {
      if (want(now())) return true;
      usleep(10000);
    }
    return false;
  }
  // The shell ends with the probe's exit status.
  int wait_exit() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(shell_, &status, WNOHANG) == shell_) {
        shell_ = probe_ = -1;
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
  pid_t probe() const { return probe_; }
  const std::string& output() const { return output_; }

 private:
  [[noreturn]] void run_shell(int commands, int reports) {
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);
    signal(SIGTTOU, SIG_IGN);  // a shell sets the terminal from the background
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      tcsetpgrp(slave_, getpid());
      signal(SIGTTOU, SIG_DFL);  // the probe gets what a job gets
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      close(slave_);
      setenv("LC_ALL", "C.UTF-8", 1);
      execl(QUILL_TERMINAL_PROBE, QUILL_TERMINAL_PROBE, static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(job, job);
    tcsetpgrp(slave_, job);
    (void)!write(reports, &job, sizeof job);
    char c;
    while (read(commands, &c, 1) == 1) {
      if (c == 'b') {  // bg: the shell's terminal again, the job goes on behind it
        tcsetpgrp(slave_, getpgrp());
        tcsetattr(slave_, TCSANOW, &original_);
        kill(-job, SIGCONT);
      } else if (c == 'f') {  // fg
        tcsetpgrp(slave_, job);
        kill(-job, SIGCONT);
      } else if (c == 'w') {
        break;
      }
    }
    int status = 0;
    while (waitpid(job, &status, 0) == job && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

  int master_ = -1, slave_ = -1, commands_ = -1;
  pid_t shell_ = -1, probe_ = -1;
  termios original_{};
  std::string output_;
};

// Stopped (Ctrl+Z typed, SIGTSTP, or SIGSTOP, which the program never sees), continued in the
// background, then brought to the foreground: the terminal is the shell's while the program is
// stopped or behind, and raw again in the foreground, so a key counts without Enter.
TEST(Terminal, StoppedContinuedBehindThenBroughtToTheForeground) {
  const struct Case {
    const char* what;
    const char* typed;  // or
    int signal;
  } cases[] = {
      {"Ctrl+Z typed", "\x1a", 0},
      {"SIGTSTP", "", SIGTSTP},
      {"SIGSTOP", "", SIGSTOP},
  };
  auto raw = [](const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeAsAJob job;
    ASSERT_GT(job.probe(), 0);
    ASSERT_TRUE(job.await("ready")) << job.output();
    ASSERT_TRUE(raw(job.now()));
    if (*c.typed) job.type(c.typed);
    if (c.signal) kill(job.probe(), c.signal);
    ASSERT_TRUE(job.await_state(true)) << "stopped";
    if (c.signal != SIGSTOP) {
      EXPECT_TRUE(same_settings(job.now(), job.original())) << "the shell's terminal while stopped";
    }

    job.command('b');
    ASSERT_TRUE(job.await_state(false)) << "running in the background";
    usleep(100000);  // time for a continue handler to have done the wrong thing
    EXPECT_TRUE(same_settings(job.now(), job.original())) << "left to the shell while in the background";

    job.command('f');
    EXPECT_TRUE(job.await_settings(raw)) << "raw again in the foreground";
    job.type("k");
    EXPECT_TRUE(job.await("key 6B")) << "a key without Enter: " << job.output();
    job.type("q");
    job.command('w');
    const int status = job.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(same_settings(job.now(), job.original())) << "restored at the end";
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
