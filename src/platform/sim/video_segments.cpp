// --video-jobs: a segment's H.264 packets into its unnamed file, and the segments' packets read
// back, in order, into the recording's file beside its sound.
//
// A segment's file: "QSEGMNT1", the encoder's parameter sets (a 32-bit size, the bytes), then each
// packet as a PacketRecord and its bytes, in the codec's time base, and last a record of size
// kEndOfSegment whose pts is the number of frames encoded. A segment without that record did
// not end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "platform/sim/video_writer_impl.h"

namespace sim {
namespace {

constexpr char kMagic[8] = {'Q', 'S', 'E', 'G', 'M', 'N', 'T', '1'};
constexpr uint32_t kEndOfSegment = UINT32_MAX;
constexpr size_t kBufferBytes = 1 << 20;
constexpr uint32_t kParameterSetsMax = 1 << 20;
constexpr uint32_t kPacketMax = 64 << 20;

struct PacketRecord {
  int64_t pts, dts, duration;
  int32_t flags;
  uint32_t size;
};
// Records go to the file as raw memory. Three 8-byte and two 4-byte fields fill all 32 bytes, so
// there is no padding, and a change of layout must be made for writer and reader together.
static_assert(sizeof(PacketRecord) == 32);

// The last lines of a process's standard error, without the program's name before each.
std::string last_words(int fd) {
  std::string text(4096, '\0');
  const off_t size = lseek(fd, 0, SEEK_END);
  // Only the final 4096 bytes are read, however long the output. An empty file or a failed seek
  // leaves the text empty, which the caller reports without a reason.
  const off_t from = size > off_t(text.size()) ? size - off_t(text.size()) : 0;
  const ssize_t n = size > 0 ? pread(fd, text.data(), text.size(), from) : 0;
  text.resize(size_t(std::max<ssize_t>(n, 0)));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t line = text.rfind('\n');
  if (line != std::string::npos) text = text.substr(line + 1);
  if (text.rfind("quillmar-sim: ", 0) == 0) text = text.substr(14);
  return text;
}

}  // namespace

// Frame numbers are counted from the file's first frame, and the last one is inclusive. With
// first_frame 100, a segment of [400, 700) is named as frames 300 to 599.
std::string VideoWriter::Impl::segment_name(const VideoSegment& s) const {
  char text[96];
  if (s.end == UINT64_MAX)
    std::snprintf(text, sizeof text, "the segment from frame %" PRIu64 " to the end", s.begin - first_frame);
  else
    std::snprintf(text, sizeof text, "the segment of frames %" PRIu64 " to %" PRIu64, s.begin - first_frame,
                  s.end - 1 - first_frame);
  return text;
}

// --- a segment's process ----------------------------------------------------------------------------

bool VideoWriter::Impl::segment_write(const void* bytes, size_t count, bool flush) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  segment_out.insert(segment_out.end(), p, p + count);
  // Small writes only gather in memory until there is 1 MiB of them. The final record passes
  // flush, without which the buffered tail would never reach the file.
  if (!flush && segment_out.size() < kBufferBytes) return true;
  size_t done = 0;
  while (done < segment_out.size()) {
    const ssize_t n = ::write(options.segment_fd, segment_out.data() + done, segment_out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes counts as a full disk, so the loop cannot spin without progress.
    // A partial write just continues from `done`.
    if (n <= 0) {
      encoder_error = AVERROR(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += size_t(n);
  }
  segment_out.clear();
  return true;
}

// Must come before any packet, since open_segment reads the magic and the parameter sets first. A
// failure throws here, where segment_packet and segment_end return false and leave the code in
// encoder_error.
void VideoWriter::Impl::segment_header() {
  const uint32_t size = uint32_t(std::max(video->extradata_size, 0));
  if (!segment_write(kMagic, sizeof kMagic, false) || !segment_write(&size, sizeof size, false) ||
      !segment_write(video->extradata, size, false))
    throw std::runtime_error("cannot write the packets of " + options.path + ": " + av_error(encoder_error));
}

bool VideoWriter::Impl::segment_packet(const AVPacket* p) {
  const PacketRecord r{p->pts, p->dts, p->duration, p->flags, uint32_t(p->size)};
  return segment_write(&r, sizeof r, false) && segment_write(p->data, size_t(p->size), false);
}

// The record carries the frame count in pts, which next_video_packet checks against the packets it
// has read. Its size cannot be mistaken for a packet's, as the reader accepts none above
// kPacketMax.
bool VideoWriter::Impl::segment_end() {
  const PacketRecord r{int64_t(frames_written), 0, 0, 0, kEndOfSegment};
  return segment_write(&r, sizeof r, true);
}

// --- the recording's process ------------------------------------------------------------------------

bool VideoWriter::Impl::segment_read(void* to, size_t count) {
  // Copies from a 1 MiB buffer and refills it as often as needed, so one request may span several
  // refills. False means the file ended or failed before `count` bytes, and part of `to` may have
  // been filled by then.
  uint8_t* out = static_cast<uint8_t*>(to);
  while (count > 0) {
    if (segment_in_at == segment_in.size()) {
      segment_in.resize(kBufferBytes);
      const int fd = options.segments[segment_now].packets_fd;
      ssize_t n;
      // Reading at segment_offset ignores the descriptor's own position, so it does not matter if
      // writing left that at the end of the file.
      do n = pread(fd, segment_in.data(), segment_in.size(), off_t(segment_offset));
      while (n < 0 && errno == EINTR);
      segment_in.resize(size_t(std::max<ssize_t>(n, 0)));
      segment_in_at = 0;
      if (n <= 0) return false;
      segment_offset += uint64_t(n);
    }
    const size_t take = std::min(count, segment_in.size() - segment_in_at);
    std::memcpy(out, segment_in.data() + segment_in_at, take);
    segment_in_at += take;
    out += take;
    count -= take;
  }
  return true;
}

bool VideoWriter::Impl::open_segment() {
  // Blocks until the segment's process has exited, and only then reads the file, because the
  // packets are complete only at that point.
  VideoSegment& s = options.segments[segment_now];
  int status = 0;
  pid_t r;
  do r = waitpid(s.pid, &status, 0);
  while (r < 0 && errno == EINTR);
  // The process has been reaped, and its number may be given to another. Clearing it here, before
  // any early return, keeps stop_segments from killing or waiting for the wrong process.
  s.pid = -1;
  const std::string name = segment_name(s);
  if (r < 0) {
    encoder_message = "the process recording " + name + " was lost: " + std::strerror(errno);
    return false;
  }
  if (WIFSIGNALED(status)) {
    encoder_message = "the process recording " + name + " was ended by signal " +
                      std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return false;
  }
  // The exit status has meaning only for a process that exited, so the signal case is handled
  // first.
  if (WEXITSTATUS(status) != 0) {
    const std::string why = last_words(s.messages_fd);
    encoder_message = "recording " + name + " failed" + (why.empty() ? "" : ": " + why);
    return false;
  }
  // The reading state is shared by all segments, so whatever is left of the previous file's
  // buffer, offset and count is dropped before the magic is read.
  segment_offset = 0;
  segment_in.clear();
  segment_in_at = 0;
  segment_frames = 0;
  char magic[sizeof kMagic];
  uint32_t size = 0;
  std::vector<uint8_t> sets;
  // The size is checked against its limit before it is used to allocate.
  bool ok = segment_read(magic, sizeof magic) && std::memcmp(magic, kMagic, sizeof magic) == 0 &&
            segment_read(&size, sizeof size) && size <= kParameterSetsMax;
  if (ok) {
    sets.resize(size);
    ok = segment_read(sets.data(), size);
  }
  if (!ok) {
    encoder_message = name + " holds no packets it should: its process ended early";
    return false;
  }
  // The file has one set of stream parameters for the packets of every segment. Packets encoded
  // with different sets could not be decoded with them, so the bytes must match exactly.
  const AVCodecParameters* par = video_stream->codecpar;
  if (size != uint32_t(std::max(par->extradata_size, 0)) ||
      (size && std::memcmp(sets.data(), par->extradata, size))) {
    encoder_message = name +
                      " was encoded with other H.264 parameter sets than the file's; record it with "
                      "--video-jobs 1";
    return false;
  }
  segment_open = true;
  return true;
}

// True means either that a packet is ready in video_packet, with packet_waiting set, or that no
// segment is left, with video_done set. False leaves the reason in encoder_message.
bool VideoWriter::Impl::next_video_packet() {
  while (true) {
    if (!segment_open) {
      if (segment_now >= options.segments.size()) {
        video_done = true;
        return true;
      }
      if (!open_segment()) return false;
    }
    const VideoSegment& s = options.segments[segment_now];
    PacketRecord rec{};
    if (!segment_read(&rec, sizeof rec)) {
      encoder_message = segment_name(s) + " ends before its last packet";
      return false;
    }
    if (rec.size == kEndOfSegment) {
      // A segment that runs to the end has no length known beforehand, so its own count is taken
      // as the expected one. Otherwise [300, 600) must hold exactly 300 frames, both by the end
      // record and by the packets read.
      const uint64_t expected = s.end == UINT64_MAX ? uint64_t(rec.pts) : s.end - s.begin;
      if (uint64_t(rec.pts) != segment_frames || segment_frames != expected) {
        encoder_message = segment_name(s) + " holds " + std::to_string(segment_frames) + " frames of " +
                          std::to_string(expected);
        return false;
      }
      ::close(s.packets_fd);
      ::close(s.messages_fd);
      // With the descriptors cleared, stop_segments will not close them a second time.
      options.segments[segment_now].packets_fd = options.segments[segment_now].messages_fd = -1;
      segment_open = false;
      ++segment_now;
      continue;
    }
    // The limit comes first, so a damaged size is neither narrowed to int nor allocated.
    if (rec.size > kPacketMax || av_new_packet(video_packet, int(rec.size)) < 0 ||
        !segment_read(video_packet->data, rec.size)) {
      encoder_message = segment_name(s) + " holds a broken packet";
      return false;
    }
    // A segment is encoded without the frames before it, so its first packet must be decodable by
    // itself.
    if (segment_frames == 0 && !(rec.flags & AV_PKT_FLAG_KEY)) {
      encoder_message = segment_name(s) + " does not begin with a key frame";
      return false;
    }
    // Decoding times must rise strictly over the whole file, within a segment as well as across a
    // join. The initial INT64_MIN lets the first packet through.
    if (rec.dts <= last_video_dts) {
      encoder_message = segment_name(s) + " decodes before the segment ahead of it ends";
      return false;
    }
    last_video_dts = rec.dts;
    video_packet->pts = rec.pts;
    video_packet->dts = rec.dts;
    video_packet->duration = rec.duration;
    video_packet->flags = rec.flags;
    ++segment_frames;
    packet_waiting = true;
    return true;
  }
}

// Alternates between fetching a packet and writing it, until the next one is later than the limit
// or the segments run out. At most one packet is held in between.
bool VideoWriter::Impl::mux_video_until(int64_t dts, AVRational tb, bool all) {
  while (true) {
    if (!packet_waiting && !video_done && !next_video_packet()) return false;
    if (video_done) return true;
    // The packet that is too late stays in video_packet, and packet_waiting makes the next call
    // begin with it.
    if (!all && av_compare_ts(video_packet->dts, video_time_base, dts, tb) > 0) return true;
    // Done only after the comparison above, which needs the times still in the codec's time base.
    av_packet_rescale_ts(video_packet, video_time_base, video_stream->time_base);
    video_packet->stream_index = video_stream->index;
    int r = av_interleaved_write_frame(format, video_packet);  // takes the packet's data
    // Output is buffered, so an earlier failed write may show only in the I/O context and not in
    // the call's result.
    if (r >= 0 && format->pb->error < 0) r = format->pb->error;
    packet_waiting = false;
    if (r < 0) {
      encoder_error = r;
      return false;
    }
    ++frames_written;
    if (progress) show_progress(false);
  }
}

// Can be called at any point and more than once: pids and descriptors already dealt with are -1
// and are passed over. Waiting after the kill keeps the ended process from lingering as a zombie.
void VideoWriter::Impl::stop_segments() {
  for (VideoSegment& s : options.segments) {
    if (s.pid > 0) {
      kill(s.pid, SIGKILL);
      while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      s.pid = -1;
    }
    for (int* fd : {&s.packets_fd, &s.messages_fd})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }
}

}  // namespace sim
