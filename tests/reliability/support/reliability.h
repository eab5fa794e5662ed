#pragma once
// Runs of the disk's two programs for the reliability tests: a process with a wall-clock bound
// (a run that hangs is killed and said to have hung), the simulated PC's event log, a disk
// folder staged from the built data, and the desktop program on a pseudo-terminal.
#include <termios.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rel {

// --- processes ------------------------------------------------------------------------------
struct Exit {
  int status = -1;       // the exit status, or -1 when it did not exit by itself
  int signal = 0;        // the signal that ended it (SIGKILL after a hang)
  bool hung = false;     // still running at the bound: killed
  long max_rss_kb = 0;   // its peak resident memory
  std::string out, err;  // standard output and error
  bool exited(int want) const { return !hung && signal == 0 && status == want; }
  std::string describe() const;  // for failure messages
};

struct Command {
  std::vector<std::string> argv;
  std::string dir;                                       // where it runs
  std::vector<std::pair<std::string, std::string>> env;  // set (or, with an empty value, unset)
  double bound_s = 120;                                  // wall-clock bound
};
Exit run(const Command& command);

// --- the simulated PC -------------------------------------------------------------------------
struct Event {
  double t_ms = 0;
  uint64_t retrace = 0;
  std::string name;
  std::map<std::string, std::string> fields;  // strings unquoted, numbers and booleans as written
  const std::string& field(const std::string& key) const;
};

struct SimRun {
  Exit exit;
  std::vector<Event> log;
  std::vector<const Event*> events(const std::string& name) const;
  size_t count(const std::string& name) const { return events(name).size(); }
};

std::string disk_program(const std::string& name);  // the built program of this build's disk
// quillmar-sim in `dir` with `args` and a --log of its own.
SimRun run_sim(const std::string& dir, const std::vector<std::string>& args, double bound_s = 180);

// The virtual time (ms) at which the menu loop takes its first key: the intro's end.
double menu_start_ms(const std::string& dir, int device);

// A key script: "T:KEY" entries, T in seconds.
std::string keys(const std::vector<std::pair<double, std::string>>& presses);

// --- the disk -----------------------------------------------------------------------------------
// The eight data files, in the order the program reads them.
const std::vector<std::string>& data_files();
// Fills `dir` with the disk's data: each file as this build made it, or the test disk's where
// the build has not made it (yet).
void stage_disk(const std::string& dir);
std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The program's own texts.
std::string device_menu();
std::string greeting(int device);
std::string closing_text();

// --- the desktop program on a pseudo-terminal --------------------------------------------------
struct Pty {
  int master = -1, slave = -1;
  int pid = -1;
  std::string out;  // everything the program wrote to the terminal so far
  ~Pty();
};
// Starts `argv` in `dir` with the pty as its controlling terminal and standard streams.
bool start_on_pty(Pty& pty, const std::vector<std::string>& argv, const std::string& dir,
                  const std::vector<std::pair<std::string, std::string>>& env, const termios& settings);
// Reads what the program writes until `done` holds for the output so far, or `bound_s` passes.
bool read_until(Pty& pty, const std::function<bool(const std::string&)>& done, double bound_s);
// Reads until the program ends (or `bound_s`: then it is killed) and reaps it.
Exit wait_for(Pty& pty, double bound_s);
termios cooked_settings();  // an ordinary terminal: canonical input, echo, signals
bool same_settings(const termios& a, const termios& b);

}  // namespace rel
