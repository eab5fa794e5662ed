// quillmar-sim's command line end to end, with a small program of its own in place of the disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim/sim_host.h"

namespace {
// Writes raw bytes, then waits for keys: "q" ends with status 7.
int echo_program() {
  pc::console_write("hello\r\n\x01\xff", 9);
  while (true) {
    const uint8_t k = pc::console_read_key();
    if (k == 'q') return 7;
    pc::console_write(&k, 1);
  }
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run_cli(std::vector<const char*> args) {
  args.insert(args.begin(), "quillmar-sim");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = sim::sim_main(int(args.size()), const_cast<char**>(args.data()), echo_program);
  Outcome o{status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return o;
}

}  // namespace

TEST(SimMain, ExitStatusAndStandardOutputFollowTheContract) {
  Outcome o = run_cli({"--keys", "0.5:x,0.6:q"});
  EXPECT_EQ(o.status, 7);                                   // the program's own
  EXPECT_EQ(o.out, std::string("hello\r\n\x01\xffx", 10));  // exactly its console bytes
  EXPECT_EQ(o.err, "");

  o = run_cli({"--keys", "0.5:x", "--until", "2"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, std::string("hello\r\n\x01\xffx", 10));

  o = run_cli({"--keys", "0.5:x"});  // waits for a key that never comes: ended, and said so
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("waits for a key"), std::string::npos) << o.err;

  o = run_cli({"--frames", "1-9"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");  // the program never ran
  EXPECT_NE(o.err.find("--frames needs --out DIR"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("usage: quillmar-sim"), std::string::npos) << o.err;

  o = run_cli({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("usage: quillmar-sim", 0), 0u);
}

// A capture or standard output that cannot be written: said on stderr, and the run fails with
// status 4 even when it ended as asked (the program's own failure status stands).
// quillmar-sim in a process of its own whose files stop growing at 40 bytes, as on a full disk
// (a write past that fails with EFBIG): short of the WAV header and of any log line. Standard
// error comes back through a pipe, which the limit does not touch.
Outcome run_cli_on_a_full_disk(std::vector<const char*> args) {
  args.insert(args.begin(), "quillmar-sim");
  int fds[2];
  if (pipe(fds) != 0) return {-1, "", "pipe failed"};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{};
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 40;
    setrlimit(RLIMIT_FSIZE, &small);
    _exit(sim::sim_main(int(args.size()), const_cast<char**>(args.data()), echo_program));
  }
  close(fds[1]);
  Outcome o{-1, "", ""};
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) o.err.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  return o;
}

TEST(SimMain, OutputThatCannotBeWrittenFailsTheRun) {
  const std::string wav = ::testing::TempDir() + "/sim-main-full.wav",
                    log = ::testing::TempDir() + "/sim-main-full.jsonl";
  Outcome o =
      run_cli_on_a_full_disk({"--keys", "0.5:x", "--until", "2", "--wav", wav.c_str(), "--log", log.c_str()});
  EXPECT_EQ(o.status, sim::kOutputFailedStatus);
  EXPECT_EQ(o.err, "quillmar-sim: writing " + wav + " failed\nquillmar-sim: writing " + log + " failed\n");
  o = run_cli_on_a_full_disk({"--keys", "0.5:q", "--log", log.c_str()});
  EXPECT_EQ(o.status, 7);
  std::remove(wav.c_str());
  std::remove(log.c_str());

  // Standard output on a full device.
  std::fflush(stdout);
  const int saved = dup(1);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  dup2(full, 1);
  close(full);
  ::testing::internal::CaptureStderr();
  const char* args[] = {"quillmar-sim", "--keys", "0.5:x", "--until", "2"};
  const int status = sim::sim_main(5, const_cast<char**>(args), echo_program);
  std::fflush(stdout);
  const std::string err = ::testing::internal::GetCapturedStderr();
  dup2(saved, 1);
  close(saved);
  std::clearerr(stdout);
  EXPECT_EQ(status, sim::kOutputFailedStatus);
  EXPECT_EQ(err, "quillmar-sim: writing standard output failed: No space left on device\n");
}
