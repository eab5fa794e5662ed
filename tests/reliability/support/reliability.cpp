/*
 * Starts programs in child processes, bounds how long they may run and gathers what they leave
 * behind. run() serves programs without a terminal and run_sim() builds on it, turning the
 * simulator's log into events that tests query by name. The terminal path goes in order:
 * start_on_pty(), then read_until() as often as needed, then wait_for() once, all sharing the
 * Pty's descriptors, pid and growing output. Both paths kill a child that outlives its bound and
 * still reap it, so the result tells a hang from a crash.
 */
#include "support/reliability.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "resources/tables.h"
#include "support/disk_fixture.h"

namespace rel {

namespace fs = std::filesystem;

namespace {

// Monotonic, so a change of the wall clock can neither cut a bound short nor stretch it.
double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The pointers lead into the strings of `args`, which must stay alive and unchanged until execv;
// the null ends the list, as execv requires.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// An empty value removes the variable instead of setting it to nothing. Called only in the child
// after fork, so the test's own environment stays as it was.
void apply_env(const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [k, v] : env) {
    if (v.empty())
      unsetenv(k.c_str());
    else
      setenv(k.c_str(), v.c_str(), 1);
  }
}

// Reaps `pid`, killing it when it is still running at `deadline` (monotonic seconds).
void reap(int pid, double deadline, Exit& e) {
  int wstatus = 0;
  rusage usage{};
  for (;;) {
    const pid_t r = wait4(pid, &wstatus, WNOHANG, &usage);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return;
    // The loop goes on after the kill until wait4 hands over the dead child, so no zombie is left;
    // `hung` keeps the kill to one.
    if (now_s() > deadline && !e.hung) {
      e.hung = true;
      kill(pid, SIGKILL);
    }
    usleep(2000);
  }
  e.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) e.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) e.signal = WTERMSIG(wstatus);
}

// One JSON object of the log: flat keys, string, number or boolean values.
Event parse_event(const std::string& line) {
  Event e;
  size_t p = line.find('{');
  if (p == std::string::npos) return e;
  ++p;
  auto skip = [&] {
    while (p < line.size() && (line[p] == ' ' || line[p] == ',')) ++p;
  };
  auto string_at = [&] {
    std::string s;
    ++p;  // the opening quote
    while (p < line.size() && line[p] != '"') {
      // Steps over the backslash and keeps the character after it, so an escaped quote does not
      // end the string.
      if (line[p] == '\\' && p + 1 < line.size()) ++p;
      s += line[p++];
    }
    ++p;
    return s;
  };
  for (skip(); p < line.size() && line[p] == '"'; skip()) {
    const std::string key = string_at();
    if (p < line.size() && line[p] == ':') ++p;
    std::string value;
    if (p < line.size() && line[p] == '"') {
      value = string_at();
    } else {
      while (p < line.size() && line[p] != ',' && line[p] != '}') value += line[p++];
    }
    // These three keys go to members of their own and are not found through field():
    // {"t":12.5,"event":"key","byte":120} gives t_ms 12.5, name "key" and one field, byte = "120".
    if (key == "t")
      e.t_ms = std::atof(value.c_str());
    else if (key == "retrace")
      e.retrace = std::strtoull(value.c_str(), nullptr, 10);
    else if (key == "event")
      e.name = value;
    else
      e.fields[key] = value;
  }
  return e;
}

}  // namespace

// `hung` is asked first because a run killed at its bound carries SIGKILL as its signal too.
std::string Exit::describe() const {
  std::ostringstream s;
  if (hung)
    s << "hung (killed at its bound)";
  else if (signal)
    s << "killed by signal " << signal << " (" << strsignal(signal) << ")";
  else
    s << "exit status " << status;
  if (!err.empty()) s << "; standard error:\n" << err;
  return s.str();
}

// Output goes to files, not pipes, so a talkative child cannot block on a full pipe while reap()
// only waits. The file names are fixed within c.dir, so two runs at once need two directories.
Exit run(const Command& c) {
  const std::string base = (fs::path(c.dir) / ".run").string();
  const std::string out_path = base + ".out", err_path = base + ".err";
  std::vector<std::string> args = c.argv;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before the chdir, so a relative c.dir names the same files here as in the parent's
    // read_text().
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(c.dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    apply_env(c.env);
    std::vector<char*> argv = c_argv(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Exit e;
  reap(pid, now_s() + c.bound_s, e);
  e.out = read_text(out_path);
  e.err = read_text(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return e;
}

// --- the simulated PC -------------------------------------------------------------------------

const std::string& Event::field(const std::string& key) const {
  // A missing key yields this shared empty string, so callers can compare without a check, but
  // cannot tell it from an empty value.
  static const std::string none;
  const auto it = fields.find(key);
  return it == fields.end() ? none : it->second;
}

// The pointers lead into `log`: they hold only while this SimRun lives and its log is unchanged.
std::vector<const Event*> SimRun::events(const std::string& name) const {
  std::vector<const Event*> v;
  for (const Event& e : log)
    if (e.name == name) v.push_back(&e);
  return v;
}

std::string disk_program(const std::string& name) { return (fs::path(QUILL_DISK_DIR) / name).string(); }

SimRun run_sim(const std::string& dir, const std::vector<std::string>& args, double bound_s) {
  // The child opens this path after its chdir, so `dir` should be absolute for both sides to mean
  // the same file.
  const std::string log_path = (fs::path(dir) / ".log").string();
  Command c;
  c.argv = {disk_program("quillmar-sim"), "--log", log_path};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  c.bound_s = bound_s;
  SimRun r;
  r.exit = run(c);
  std::ifstream log(log_path);
  for (std::string line; std::getline(log, line);)
    if (!line.empty()) r.log.push_back(parse_event(line));
  log.close();
  fs::remove(log_path);
  return r;
}

double menu_start_ms(const std::string& dir, int device) {
  // A key typed during the intro waits in the console until the menu loop reads it.
  for (const char* until : {"60", "300", "1800"}) {
    // Each try is a fresh run with a longer limit: a menu starting at 100 s is missed with 60 and
    // found with 300. The x is byte 120, looked for below.
    const SimRun r = run_sim(dir, {"--keys", "0.1:" + std::to_string(device) + ",0.2:x", "--until", until});
    for (const Event* e : r.events("key"))
      if (e->field("byte") == "120") return e->t_ms;
    if (r.exit.status != 3) break;  // ended before the menu: nothing to wait for
  }
  throw std::runtime_error("the menu never took a key");
}

// Builds the --keys argument: {{0.1, "2"}, {0.2, "down"}} becomes "0.100:2,0.200:down".
std::string keys(const std::vector<std::pair<double, std::string>>& presses) {
  std::string s;
  char t[32];
  for (const auto& [time_s, key] : presses) {
    std::snprintf(t, sizeof t, "%.3f", time_s);
    s += (s.empty() ? "" : ",") + std::string(t) + ":" + key;
  }
  return s;
}

// --- the disk -----------------------------------------------------------------------------------

const std::vector<std::string>& data_files() {
  // The order matters: the soak test compares the list from its second entry on with the order in
  // which the modules load.
  static const std::vector<std::string> files = [] {
    std::vector<std::string> f = {resources::kResourceFileName, resources::kIntroModuleName};
    for (const char* m : resources::module_files) f.push_back(m);
    return f;
  }();
  return files;
}

void stage_disk(const std::string& dir) {
  disktest::write_disk(dir);
  for (const std::string& f : data_files()) {
    const fs::path built = fs::path(QUILL_DISK_DIR) / f;
    if (fs::exists(built)) fs::copy_file(built, fs::path(dir) / f, fs::copy_options::overwrite_existing);
  }
}

std::vector<uint8_t> read_bytes(const std::string& path) { return disktest::read_file(path); }
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  disktest::write_file(path, bytes);
}

std::string device_menu() { return disktest::device_menu_text(); }
std::string greeting(int device) { return disktest::greeting(device); }
std::string closing_text() { return disktest::closing_text(); }

// --- the pseudo-terminal -----------------------------------------------------------------------

Pty::~Pty() {
  // The test also guards against -1, left by a failed fork or by wait_for(): kill(-1) would signal
  // every process the user may signal.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
}

termios cooked_settings() {
  termios t{};
  t.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL | IUTF8;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD | HUPCL | B38400;
  t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | ISIG | IEXTEN;
  const cc_t cc[][2] = {{VINTR, 3},   {VQUIT, 28}, {VERASE, 127}, {VKILL, 21}, {VEOF, 4},
                        {VSTART, 17}, {VSTOP, 19}, {VSUSP, 26},   {VMIN, 1},   {VTIME, 0}};
  // Control characters not in the table stay 0 from t{}, which on Linux disables them.
  for (const auto& c : cc) t.c_cc[c[0]] = c[1];
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool start_on_pty(Pty& pty, const std::vector<std::string>& argv, const std::string& dir,
                  const std::vector<std::pair<std::string, std::string>>& env, const termios& settings) {
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  termios t = settings;
  if (openpty(&pty.master, &pty.slave, nullptr, &t, &ws) != 0) return false;
  std::vector<std::string> args = argv;
  std::fflush(nullptr);
  pty.pid = fork();
  if (pty.pid < 0) return false;
  if (pty.pid == 0) {
    // Only a session leader without a terminal can take one with TIOCSCTTY; with it, Ctrl-C
    // written to the master reaches the program as SIGINT.
    setsid();
    ioctl(pty.slave, TIOCSCTTY, 0);
    dup2(pty.slave, 0);
    dup2(pty.slave, 1);
    dup2(pty.slave, 2);
    close(pty.master);
    // A slave numbered 0 to 2 is now a standard stream itself and must stay open.
    if (pty.slave > 2) close(pty.slave);
    if (chdir(dir.c_str()) != 0) _exit(126);
    apply_env(env);
    std::vector<char*> v = c_argv(args);
    execv(v[0], v.data());
    _exit(127);
  }
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  return true;
}

// `done` gets all output since the start, not just the new part, and is asked before the time is
// checked, so text already there succeeds even with a bound of 0.
bool read_until(Pty& pty, const std::function<bool(const std::string&)>& done, double bound_s) {
  const double end = now_s() + bound_s;
  for (;;) {
    if (done(pty.out)) return true;
    const double left = end - now_s();
    if (left <= 0) return false;
    pollfd p{pty.master, POLLIN, 0};
    // The added 1 rounds up: with 0.4 ms left, poll waits 1 ms instead of spinning on a timeout of
    // 0.
    if (poll(&p, 1, int(left * 1000) + 1) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pty.master, buffer, sizeof buffer);
    if (n > 0)
      pty.out.append(buffer, size_t(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      usleep(2000);  // the program closed its side
  }
}

// Needs a started child not yet waited for. Reading for 5 ms is also the loop's pause, and keeps a
// program from blocking on a full terminal buffer.
Exit wait_for(Pty& pty, double bound_s) {
  Exit e;
  const double end = now_s() + bound_s;
  int wstatus = 0;
  rusage usage{};
  for (;;) {
    read_until(
        pty, [](const std::string&) { return false; }, 0.005);
    const pid_t r = wait4(pty.pid, &wstatus, WNOHANG, &usage);
    if (r == pty.pid) break;
    if (now_s() > end && !e.hung) {
      e.hung = true;
      kill(pty.pid, SIGKILL);
    }
  }
  read_until(
      pty, [](const std::string&) { return false; }, 0.05);  // what was still in the pipe
  pty.pid = -1;
  e.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) e.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) e.signal = WTERMSIG(wstatus);
  // Holds everything since the start, standard output and error mixed as on a screen; `err` stays
  // empty.
  e.out = pty.out;
  return e;
}

}  // namespace rel
