// --video-jobs: the run's frames cut into segments at key-frame boundaries, a process forked for
// each before anything is opened. Each runs the same keys through the simulation up to its
// segment's end and encodes only the segment's frames into an unnamed file (gone with the last
// process that holds it, also when the run is killed). At most `jobs` of them encode at once, and
// they start in the order the recording's process writes them: each that is done starts the
// first that has not started. That process runs the simulation as well, for the sound.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "platform/sim/sim_host.h"

namespace sim {
namespace {

constexpr int kSegmentsPerJob = 4;  // the later segments even out the earlier ones' lengths
constexpr int kThreadsPerJobMax = 6;

// An unnamed file in `folder` (where the video goes), read and written; -1 with errno.
int unnamed_file(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
  std::vector<char> name(folder.size() + 32);
  std::snprintf(name.data(), name.size(), "%s/.quillmar-sim-XXXXXX", folder.c_str());
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.data());
  return named;
}

void write_all(int fd, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    count -= size_t(n);
  }
}

struct Pipe {
  int read = -1, write = -1;
};

// Shared by the segments' processes: how many are done.
struct Board {
  std::atomic<uint32_t> done{0};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

[[noreturn]] void segment_process(size_t k, const std::vector<Pipe>& starts, const Options& options,
                                  const std::function<int()>& program, size_t jobs, Board* board,
                                  pid_t parent) {
  const VideoSegment& me = options.video.segments[k];
  // Ends with the recording's process, however that ends (also before this line).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, 1);
  dup2(me.messages_fd, 2);
  // Waits for its turn: a byte from a segment's process that is done, or the recording's.
  char go = 0;
  ssize_t n;
  do n = ::read(starts[k].read, &go, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) _exit(0);
  // A segment's process that dies, for the tests of what the recording then does.
  if (const char* fault = std::getenv("QUILLMAR_SIM_SEGMENT_FAULT"); fault && std::to_string(k) == fault)
    raise(SIGKILL);

  Options own = options;
  own.frames.clear();
  own.out_dir.clear();
  own.wav_path.clear();
  own.log_path.clear();
  own.console_to_stdout = false;
  own.run_end_us = nullptr;
  own.video.progress = false;
  own.video.segments.clear();
  own.video.segment_fd = me.packets_fd;
  own.video.segment_begin = me.begin;
  own.video.segment_end = me.end;
  if (me.end != UINT64_MAX) {  // the run goes on only until the segment's last frame is on screen
    const double end_s = double(video_frame_time_us(options.video, me.end)) / 1e6;
    own.until_s = own.until_s >= 0 ? std::min(own.until_s, end_s) : end_s;
  }
  const int status = run(own, program);
  const bool ok = status != 2 && status != kOutputFailedStatus;
  if (ok) {
    const size_t next = jobs + board->done.fetch_add(1);
    if (next < starts.size()) write_all(starts[next].write, &go, 1);
  }
  _exit(ok ? 0 : 1);
}

}  // namespace

int run_video_jobs(const Options& options, const std::function<int()>& program, uint64_t run_length_us) {
  const VideoOptions& v = options.video;
  const uint64_t first = video_first_frame(v);
  uint64_t end = first;
  while (video_frame_time_us(v, end) < run_length_us) ++end;
  const uint64_t key = video_key_interval(v);
  const uint64_t frames = end > first ? end - first : 0;
  // Segments of whole key-frame intervals, at least one each; too short a run is one segment.
  const uint64_t wanted = uint64_t(v.jobs) * kSegmentsPerJob;
  const uint64_t length = std::max<uint64_t>(1, (frames / wanted + key - 1) / key) * key;
  const size_t count = size_t(std::max<uint64_t>(1, (frames + length / 2) / length));
  if (count < 2) return -1;
  const size_t jobs = std::min(size_t(v.jobs), count);
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));

  Options recording = options;
  recording.video.threads = std::clamp((cores + int(jobs) - 1) / int(jobs), 1, kThreadsPerJobMax);
  const std::filesystem::path parent = std::filesystem::path(v.path).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  std::vector<Pipe> starts(count);
  std::vector<VideoSegment>& segments = recording.video.segments;
  segments.resize(count);
  auto close_all = [&] {
    for (VideoSegment& s : segments)
      for (int fd : {s.packets_fd, s.messages_fd})
        if (fd >= 0) ::close(fd);
    for (Pipe& p : starts)
      for (int fd : {p.read, p.write})
        if (fd >= 0) ::close(fd);
  };
  for (size_t k = 0; k < count; ++k) {
    VideoSegment& s = segments[k];
    s.begin = first + k * length;
    s.end = k + 1 < count ? s.begin + length : UINT64_MAX;
    s.packets_fd = unnamed_file(folder);
    s.messages_fd = s.packets_fd >= 0 ? unnamed_file(folder) : -1;
    int fds[2] = {-1, -1};
    if (s.messages_fd < 0 || pipe2(fds, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "quillmar-sim: --video-jobs: cannot create a file in %s for the segments: %s\n",
                   folder.c_str(), std::strerror(errno));
      close_all();
      return 2;
    }
    starts[k] = {fds[0], fds[1]};
  }
  const char go = 1;
  for (size_t k = 0; k < jobs; ++k) write_all(starts[k].write, &go, 1);
  void* shared = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::fprintf(stderr, "quillmar-sim: --video-jobs: %s\n", std::strerror(errno));
    close_all();
    return 2;
  }
  Board* board = new (shared) Board;

  std::fflush(nullptr);
  const pid_t recording_pid = getpid();
  for (size_t k = 0; k < count; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Only its own files, its own turn and the others' turns stay open.
      for (size_t j = 0; j < count; ++j) {
        if (j == k) continue;
        ::close(segments[j].packets_fd);
        ::close(segments[j].messages_fd);
        ::close(starts[j].read);
      }
      segment_process(k, starts, recording, program, jobs, board, recording_pid);
    }
    if (pid < 0) {
      std::fprintf(stderr, "quillmar-sim: --video-jobs: cannot start a process: %s\n", std::strerror(errno));
      for (size_t j = 0; j < k; ++j) {
        kill(segments[j].pid, SIGKILL);
        waitpid(segments[j].pid, nullptr, 0);
      }
      close_all();
      munmap(shared, sizeof(Board));
      return 2;
    }
    segments[k].pid = pid;
  }
  munmap(shared, sizeof(Board));
  for (Pipe& p : starts) {
    ::close(p.read);
    ::close(p.write);
  }
  // The writer waits for the processes and closes their files; what it has not waited for (it
  // could not be opened) is ended here.
  const std::vector<VideoSegment> started = segments;
  const int status = run(recording, program);
  for (const VideoSegment& s : started) {
    if (waitpid(s.pid, nullptr, WNOHANG) == 0) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, nullptr, 0);
    }
  }
  return status;
}

}  // namespace sim
