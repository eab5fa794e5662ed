// The desktop program driven as a person drives it, for the real-time figures: started on a
// pseudo-terminal, answered at the device menu, left to run, measured, stopped with SIGTERM.
// Also a module player of another make measured the same way, its sound paced to real time.
//
//   realtime-drive menu    PROGRAM DIR KEY FROM_MS SECONDS  CPU share and peak memory over
//                                                          SECONDS from FROM_MS after the start,
//                                                          and the program's frame counts
//   realtime-drive sound   PROGRAM DIR KEY                  time from the key to the first sound
//   realtime-drive record  PROGRAM DIR KEY SECONDS OUT      what the card plays from the key on,
//                                                          SECONDS of it, raw into OUT
//   realtime-drive silence FILE SECONDS                     the longest run of digital silence in
//                                                          SECONDS of a recording (raw or WAV)
//                                                          from its first sound on
//   realtime-drive player  SECONDS COMMAND ARGS...          CPU share of a player writing 16-bit
//                                                          stereo 44.1 kHz to its standard output
//   realtime-drive idle    SECONDS COMMAND ARGS...          CPU share and wake-ups of a program
//                                                          that plays by itself (the floor)
// Each prints name=value lines. Sound is 16-bit stereo at 44.1 kHz throughout.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kBytesPerSecond = 44100.0 * 4;  // 16-bit stereo at 44.1 kHz

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "realtime-drive: %s\n", why.c_str());
  std::exit(1);
}

// CPU time (user + system, all threads) of a process, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t p = close + 2;
  while (p < s.size()) {
    const size_t q = s.find(' ', p);
    fields.push_back(s.substr(p, q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  if (fields.size() < 13) return -1;
  const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * tick_ms;  // utime, stime
}

// Wake-ups of a process so far: its threads' context switches, voluntary (a sleep ended) and not
// (the scheduler took the core), summed over the threads alive now.
double wakeups(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return -1;
  double sum = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        sum += std::atof(line.substr(line.find(':') + 1).c_str());
  }
  closedir(d);
  return sum;
}

long peak_rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// --- the program on a pseudo-terminal ----------------------------------------------------------
struct Run {
  pid_t pid = -1;
  int master = -1;
  std::string out;
  double exec_ms = 0;
};

Run start(const std::string& program, const std::string& dir) {
  Run r;
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  std::fflush(nullptr);
  r.exec_ms = now_ms();
  r.pid = forkpty(&r.master, nullptr, nullptr, &ws);
  if (r.pid < 0) fail("forkpty failed");
  if (r.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  fcntl(r.master, F_SETFL, fcntl(r.master, F_GETFL) | O_NONBLOCK);
  return r;
}

// Reads the terminal until `text` has appeared (true) or `ms` have passed.
bool read_for(Run& r, double ms, const char* text = nullptr) {
  const double end = now_ms() + ms;
  for (;;) {
    if (text && r.out.find(text) != std::string::npos) return true;
    const double left = end - now_ms();
    if (left <= 0) return false;
    pollfd p{r.master, POLLIN, 0};
    if (poll(&p, 1, int(left) + 1) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(r.master, buffer, sizeof buffer);
    if (n > 0)
      r.out.append(buffer, size_t(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      return false;
    else if (n == 0)
      return false;
  }
}

double start_to_menu(Run& r) {
  if (!read_for(r, 10000, "2: Sound Blaster")) fail("no device menu on the terminal:\n" + r.out);
  return now_ms() - r.exec_ms;
}

void stop(Run& r) {
  kill(r.pid, SIGTERM);
  const double end = now_ms() + 10000;
  while (now_ms() < end) {
    if (!read_for(r, 10)) usleep(2000);  // the terminal may be closed before the program is gone
    if (waitpid(r.pid, nullptr, WNOHANG) == r.pid) {
      read_for(r, 50);
      return;
    }
  }
  kill(r.pid, SIGKILL);
  waitpid(r.pid, nullptr, 0);
  fail("the program did not stop within ten seconds of SIGTERM");
}

std::string stats_field(const std::string& out, const std::string& name) {
  const size_t line = out.find("quillmar stats:");
  if (line == std::string::npos) return "";
  const size_t at = out.find(name + "=", line);
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 1;
  return out.substr(from, out.find_first_not_of("0123456789", from) - from);
}

int menu(const std::string& program, const std::string& dir, const std::string& key, double from_ms,
         double seconds) {
  setenv("QUILLMAR_STATS", "1", 1);  // every frame the window shows
  Run r = start(program, dir);
  const double to_menu = start_to_menu(r);
  if (write(r.master, key.data(), key.size()) != ssize_t(key.size())) fail("cannot type the key");
  const double begin = r.exec_ms + from_ms;
  read_for(r, begin - now_ms());
  if (waitpid(r.pid, nullptr, WNOHANG) == r.pid) fail("the program ended early:\n" + r.out);
  const double cpu0 = cpu_ms(r.pid), wake0 = wakeups(r.pid), wall0 = now_ms();
  read_for(r, seconds * 1000);
  const double cpu1 = cpu_ms(r.pid), wake1 = wakeups(r.pid), wall1 = now_ms();
  const long rss = peak_rss_kb(r.pid);
  stop(r);
  std::printf("start_to_menu_ms=%.1f\n", to_menu);
  std::printf("cpu_share=%.2f\n", 100.0 * (cpu1 - cpu0) / (wall1 - wall0));
  std::printf("wakeups_per_s=%.1f\n", (wake1 - wake0) / (wall1 - wall0) * 1000);
  std::printf("peak_rss_mb=%.1f\n", double(rss) / 1024);
  for (const char* field : {"frames", "drawn_frames", "late_frames", "underruns"})
    std::printf("%s=%s\n", field, stats_field(r.out, field).c_str());
  return 0;
}

// SDL's disk audio driver writes what the card plays, as it plays it, into a FIFO read here; with
// `out`, everything from the key on for `seconds` (of sound) is kept there.
int sound(const std::string& program, const std::string& dir, const std::string& key, double seconds = 0,
          const std::string& out = {}) {
  const std::string fifo = dir + "/card.fifo";
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) fail("cannot make " + fifo);
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) fail("cannot open " + fifo);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", fifo.c_str(), 1);
  std::atomic<double> first_sound_ms{-1};
  std::atomic<bool> done{false}, recorded{out.empty()};
  std::vector<uint8_t> recording;
  const size_t wanted_bytes = size_t(seconds * kBytesPerSecond) / 4 * 4;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(65536);
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) continue;
      const double t = now_ms();
      if (!recorded) {
        recording.insert(
            recording.end(), buffer.begin(),
            buffer.begin() + std::ptrdiff_t(std::min<size_t>(size_t(n), wanted_bytes - recording.size())));
        if (recording.size() >= wanted_bytes) recorded = true;
      }
      if (first_sound_ms < 0)
        for (ssize_t i = 0; i + 1 < n; i += 2)
          if (std::abs(int16_t(buffer[size_t(i)] | buffer[size_t(i) + 1] << 8)) > 64) {
            first_sound_ms = t;
            break;
          }
    }
  });
  Run r = start(program, dir);
  const double to_menu = start_to_menu(r);
  const double key_ms = now_ms();
  if (write(r.master, key.data(), key.size()) != ssize_t(key.size())) fail("cannot type the key");
  for (int i = 0; i < 500 && first_sound_ms < 0; ++i) read_for(r, 10);
  read_for(r, 200);
  for (double end = now_ms() + seconds * 1000 + 10000; !recorded && now_ms() < end;) read_for(r, 10);
  stop(r);  // the reader drains the FIFO meanwhile, so SDL's thread is never held up
  done = true;
  reader.join();
  close(fd);
  unlink(fifo.c_str());
  if (first_sound_ms < 0) fail("the card played no sound within five seconds of the key:\n" + r.out);
  if (!out.empty()) {
    if (!recorded) fail("the card played less than " + std::to_string(seconds) + " s of sound");
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(recording.data()), std::streamsize(recording.size()));
    if (!f) fail("cannot write " + out);
    return 0;
  }
  std::printf("start_to_menu_ms=%.1f\n", to_menu);
  std::printf("key_to_sound_ms=%.1f\n", first_sound_ms - key_ms);
  return 0;
}

// Digital silence: frames whose two samples are both zero, as a card plays when it has nothing
// (SDL fills a device's buffer with zeros when the program has queued nothing). The longest run
// of them after the first sound, within `seconds` from that sound on.
int silence(const std::string& file, double seconds) {
  std::ifstream f(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f.eof() && !f) fail("cannot read " + file);
  size_t begin = 0;
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0) {  // a WAV file: its data chunk
    size_t p = 12;
    for (;;) {
      if (p + 8 > bytes.size()) fail(file + ": a WAV file without a data chunk");
      const uint32_t size = uint32_t(bytes[p + 4]) | uint32_t(bytes[p + 5]) << 8 |
                            uint32_t(bytes[p + 6]) << 16 | uint32_t(bytes[p + 7]) << 24;
      if (std::memcmp(&bytes[p], "data", 4) == 0) {
        begin = p + 8;
        break;
      }
      p += 8 + size + (size & 1);
    }
  }
  const auto sample = [&](size_t at) { return int16_t(bytes[at] | bytes[at + 1] << 8); };
  size_t first = begin;
  while (first + 4 <= bytes.size() && sample(first) == 0 && sample(first + 2) == 0) first += 4;
  if (first + 4 > bytes.size()) fail(file + ": no sound in it");
  const size_t end = std::min(bytes.size() / 4 * 4, first + size_t(seconds * kBytesPerSecond) / 4 * 4);
  if (end - first < size_t(seconds * kBytesPerSecond) / 4 * 4)
    fail(file + ": shorter than " + std::to_string(seconds) + " s from its first sound");
  size_t run = 0, longest = 0;
  for (size_t at = first; at < end; at += 4) {
    run = sample(at) == 0 && sample(at + 2) == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::printf("longest_gap_ms=%.1f\n", double(longest) * 4 * 1000 / kBytesPerSecond);
  return 0;
}

// A program that plays by itself (the floor): its CPU share and wake-ups over `seconds`, after
// two seconds of warming up.
int idle(double seconds, char** command) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execvp(command[0], command);
    _exit(127);
  }
  usleep(2'000'000);
  if (waitpid(pid, nullptr, WNOHANG) == pid) fail(std::string(command[0]) + " ended early");
  const double cpu0 = cpu_ms(pid), wake0 = wakeups(pid), wall0 = now_ms();
  usleep(useconds_t(seconds * 1e6));
  const double cpu1 = cpu_ms(pid), wake1 = wakeups(pid), wall1 = now_ms();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::printf("cpu_share=%.2f\n", 100.0 * (cpu1 - cpu0) / (wall1 - wall0));
  std::printf("wakeups_per_s=%.1f\n", (wake1 - wake0) / (wall1 - wall0) * 1000);
  return 0;
}

// The player's sound is read at the rate a card would take it, so it plays in real time.
int player(double seconds, char** command) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) fail("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fd[1], 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    close(pipe_fd[0]);
    execvp(command[0], command);
    _exit(127);
  }
  close(pipe_fd[1]);
  std::vector<uint8_t> buffer(4096);
  const double t0 = now_ms();
  double taken = 0, cpu0 = -1, wall0 = 0;
  const double warm_ms = 2000;
  for (;;) {
    const double t = now_ms() - t0;
    if (cpu0 < 0 && t >= warm_ms) cpu0 = cpu_ms(pid), wall0 = now_ms();
    if (t >= warm_ms + seconds * 1000) break;
    const double due = t / 1000 * kBytesPerSecond;  // what the card has taken by now
    if (taken < due) {
      const ssize_t n =
          read(pipe_fd[0], buffer.data(), std::min<size_t>(buffer.size(), size_t(due - taken) + 4));
      if (n <= 0) fail(std::string(command[0]) + " ended before the measurement did");
      taken += double(n);
    } else {
      usleep(2000);
    }
  }
  const double cpu1 = cpu_ms(pid), wall1 = now_ms();
  kill(pid, SIGTERM);
  close(pipe_fd[0]);
  waitpid(pid, nullptr, 0);
  std::printf("cpu_share=%.2f\n", 100.0 * (cpu1 - cpu0) / (wall1 - wall0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "menu" && argc == 7)
    return menu(argv[2], argv[3], argv[4], std::atof(argv[5]), std::atof(argv[6]));
  if (mode == "sound" && argc == 5) return sound(argv[2], argv[3], argv[4]);
  if (mode == "record" && argc == 7) return sound(argv[2], argv[3], argv[4], std::atof(argv[5]), argv[6]);
  if (mode == "silence" && argc == 4) return silence(argv[2], std::atof(argv[3]));
  if (mode == "player" && argc >= 4) return player(std::atof(argv[2]), argv + 3);
  if (mode == "idle" && argc >= 4) return idle(std::atof(argv[2]), argv + 3);
  std::fputs(
      "usage: realtime-drive menu PROGRAM DIR KEY FROM_MS SECONDS\n"
      "       realtime-drive sound PROGRAM DIR KEY\n"
      "       realtime-drive record PROGRAM DIR KEY SECONDS OUT\n"
      "       realtime-drive silence FILE SECONDS\n"
      "       realtime-drive player SECONDS COMMAND [ARGS...]\n"
      "       realtime-drive idle SECONDS COMMAND [ARGS...]\n",
      stderr);
  return 2;
}
