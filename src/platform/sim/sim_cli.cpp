// quillmar-sim's command line: the options, then the program on the simulated PC.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sim/sim_host.h"

namespace sim {
namespace {

// The virtual length of the run `options` asks for, found by running it once without any capture
// in a child process (the simulated PC repeats itself exactly, and the disk runs there hundreds
// of times faster than real time); 0 when it cannot be found.
uint64_t run_length_us(const Options& options, const std::function<int()>& program) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  if (child == 0) {
    ::close(fds[0]);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    Options dry;
    dry.keys = options.keys;
    dry.until_s = options.until_s;
    dry.no_card = options.no_card;
    dry.console_to_stdout = false;
    uint64_t end_us = 0;
    dry.run_end_us = &end_us;
    run(dry, program);
    const ssize_t n = write(fds[1], &end_us, sizeof end_us);
    _exit(n == ssize_t(sizeof end_us) ? 0 : 1);
  }
  ::close(fds[1]);
  uint64_t end_us = 0;
  size_t got = 0;
  while (got < sizeof end_us) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&end_us) + got, sizeof end_us - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got == sizeof end_us ? end_us : 0;
}

}  // namespace

int sim_main(int argc, char** argv, const std::function<int()>& program) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quillmar-sim %s\n", QUILLMAR_VERSION);
      return 0;
    }
  }
  // Standard output read by a pipe whose reader has gone: a failed write (status 4), not a
  // silent death.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  std::string error;
  if (!parse_command_line(argc, argv, options, error)) {
    // A word that is no option at all points at --help; a wrong value gets the usage beside it.
    const bool see_help = error.ends_with("(see --help)");
    std::fprintf(stderr, "quillmar-sim: %s\n%s", error.c_str(), see_help ? "" : kUsage);
    return 2;
  }
  // While recording, a progress line on a terminal, with the share of the whole run done.
  const bool recording = !options.video.path.empty();
  if (recording && (isatty(2) || options.video.jobs > 1))
    options.video.run_length_us = run_length_us(options, program);
  if (recording && isatty(2)) options.video.progress = true;
  // In segments, when the run is long enough for more than one and its length is known.
  if (recording && options.video.jobs > 1 && options.video.run_length_us > 0) {
    const int status = run_video_jobs(options, program, options.video.run_length_us);
    if (status >= 0) return status;
  }
  return run(options, program);
}

}  // namespace sim
