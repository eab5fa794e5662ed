// quillmar-sim's capture files: refused before the run when they are not plain files, readable
// after a run that was killed, and a capture not written in full fails the run with status 4.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/disk_fixture.h"
#include "support/reliability.h"

namespace {

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A capture into a named pipe would wait for a reader for good, a device takes what it likes:
// each is refused by option, name and kind before anything runs (status 2, nothing printed).
TEST(Captures, AFifoOrADeviceIsRefusedByNameBeforeTheRun) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.file("pipe.mp4").c_str(), 0600), 0);
  rel::write_bytes(dir.file("plain"), {1});
  const struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--wav", "pipe"}, "--wav pipe: it is a named pipe (FIFO), not a file"},
      {{"--log", "pipe"}, "--log pipe: it is a named pipe (FIFO), not a file"},
      {{"--video", "pipe.mp4"}, "--video pipe.mp4: it is a named pipe (FIFO), not a file"},
      {{"--wav", "/dev/null"}, "--wav /dev/null: it is a character device, not a file"},
      {{"--frames", "1", "--out", "pipe"}, "--out pipe: it is a named pipe (FIFO), not a folder"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {rel::disk_program("quillmar-sim"), "--keys", "0.1:1", "--until", "5"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    rel::Command command;
    command.argv = argv;
    command.dir = dir.path();
    command.bound_s = 20;
    const rel::Exit e = rel::run(command);
    EXPECT_TRUE(e.exited(2)) << c.says << ": " << e.describe();
    EXPECT_EQ(e.err, "quillmar-sim: " + c.says + "\n");
    EXPECT_EQ(e.out, "") << "the run started: " << c.says;
  }
}

// Killed in the middle of a recording (SIGKILL: nothing of the program runs after it): the WAV's
// header counts exactly the sound that is in the file, the log holds whole lines only, and the
// video plays to its last fragment.
TEST(Captures, ARunKilledMidWayLeavesFilesThatRead) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  rel::Command command;
  command.argv = {rel::disk_program("quillmar-sim"),
                  "--keys",
                  "0.1:1",
                  "--wav",
                  "run.wav",
                  "--log",
                  "run.jsonl",
                  "--video",
                  "run.mp4",
                  "--video-size",
                  "160x120"};
  command.dir = dir.path();
  command.bound_s = 6;  // the whole disk takes minutes with a video: killed by the bound
  const rel::Exit e = rel::run(command);
  ASSERT_TRUE(e.hung) << "the run ended before it was killed: " << e.describe();

  const std::vector<uint8_t> wav = rel::read_bytes(dir.file("run.wav"));
  ASSERT_GE(wav.size(), 44u);
  const uint32_t data = u32_at(wav, 40);
  EXPECT_GT(data, 0u) << "no sound counted";
  EXPECT_EQ(u32_at(wav, 4), 36 + data) << "RIFF size and data size agree";
  EXPECT_LE(44 + uint64_t(data), wav.size()) << "the header counts sound that is not in the file";
  EXPECT_LT(wav.size() - 44 - data, 65536u * 2) << "sound in the file that the header does not count";
  EXPECT_EQ(data % 4, 0u) << "whole frames";

  const std::vector<uint8_t> log = rel::read_bytes(dir.file("run.jsonl"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n') << "the last line is cut";
  std::string line;
  size_t lines = 0;
  for (const uint8_t c : log) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    EXPECT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << line;
    line.clear();
    ++lines;
  }
  EXPECT_GT(lines, 3u);

  rel::Command probe;
  probe.argv = {"/usr/bin/ffmpeg", "-v", "error", "-i", dir.file("run.mp4"), "-f", "null", "-"};
  probe.dir = dir.path();
  probe.bound_s = 60;
  const rel::Exit p = rel::run(probe);
  EXPECT_TRUE(p.exited(0)) << "ffmpeg cannot read the file of a killed run: " << p.describe() << "\n"
                           << p.err;
}

// Standard output read by a pipe whose reader has gone: said once, status 4, no death by SIGPIPE.
TEST(Captures, StandardOutputThatCannotBeWrittenGivesFour) {
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  rel::Command command;
  command.argv = {"/bin/bash", "-c", "exec 1> >(exec true); sleep 0.3; exec \"$0\" --keys 0.1:1 --until 2",
                  rel::disk_program("quillmar-sim")};
  command.dir = dir.path();
  command.bound_s = 30;
  const rel::Exit e = rel::run(command);
  EXPECT_TRUE(e.exited(4)) << e.describe();
  EXPECT_EQ(e.err, "quillmar-sim: writing standard output failed: Broken pipe\n");
}

}  // namespace
