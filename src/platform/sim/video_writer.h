#pragma once
// quillmar-sim --video: the picture of every retrace and the sound the card played, encoded into
// one file through libavformat and libavcodec, both from the simulated PC's own clock. MP4 (H.264
// and AAC) by default, WebM (VP9 and Opus) for a name ending in .webm, Matroska (H.264 and AAC)
// for .mkv, an animated WebP (pictures only, looping) for .webp. The picture is scaled to 4:3 as the desktop
// window scales it: the smallest whole multiple that covers the area with sharp pixels, then smoothed to the
// area's size.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pc {
struct VgaModel;
}

namespace sim {

// --video-jobs: the H.264 picture encoded in segments, each by a process of its own that runs the
// same keys through the whole simulation and encodes only its frames into an unnamed file of
// packets; the recording's own process encodes the sound in one piece and writes the segments'
// packets into the file in order, waiting for each segment's process where it is not done.
struct VideoSegment {
  pid_t pid = -1;  // -1 once waited for
  int packets_fd = -1;
  int messages_fd = -1;         // the process's standard error, told when it fails
  uint64_t begin = 0, end = 0;  // output frames [begin, end); UINT64_MAX: to the run's end
};

struct VideoOptions {
  std::string path;                          // --video: empty for no recording
  int width = 1280, height = 960;            // --video-size
  uint64_t fps_num = 70086, fps_den = 1000;  // --video-fps: the card's own 70.086 Hz by default
  int quality = -1;                          // --video-quality: the codec's CRF (-1: the default)
  bool full_chroma = false;                  // --video-chroma 444: colour at every pixel
  uint64_t from_us = 0;                      // --video-from: the file begins at this virtual time
  // The progress line on standard error, and the run's whole length when known beforehand
  // (0: not known; the line then shows no share).
  bool progress = false;
  uint64_t run_length_us = 0;
  int jobs = 1;     // --video-jobs
  int threads = 0;  // the picture encoder's threads (0: by the frame's size)
  // A segment's process: frames [segment_begin, segment_end) into segment_fd, no sound. The
  // recording's process: `segments`, whose packets it writes, with the sound it encodes itself.
  int segment_fd = -1;
  uint64_t segment_begin = 0, segment_end = UINT64_MAX;
  std::vector<VideoSegment> segments;
};

// Output frame k's time, the first frame of the file (the first at or after --video-from), and the
// most frames between key frames, for `options`.
uint64_t video_frame_time_us(const VideoOptions& options, uint64_t k);
uint64_t video_first_frame(const VideoOptions& options);
uint64_t video_key_interval(const VideoOptions& options);
// Whether the file's container takes --video-jobs above 1 (H.264: MP4 and Matroska).
bool video_jobs_apply(const std::string& path);

// The parts of the command line; each throws std::invalid_argument with a one-line reason.
void parse_video_size(const std::string& text, VideoOptions& options);     // "1280x960"
void parse_video_fps(const std::string& text, VideoOptions& options);      // "60", "70.086", "30000/1001"
void parse_video_quality(const std::string& text, VideoOptions& options);  // a CRF, 0 to 51
void parse_video_chroma(const std::string& text, VideoOptions& options);   // "420" or "444"
void parse_video_jobs(const std::string& text, VideoOptions& options);     // 1 to 64
// The file: its folder must exist, its name must end in a known container, and this system's
// libavcodec must have that container's encoders.
void check_video_path(const std::string& path);

// Writing the file failed during the run (a full disk): the run ends with this message.
struct RecordingFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How one axis of the picture is scaled: destination pixel i (of the area) blends source pixels
// a[i] and b[i], b's weight w[i] / 256.
struct AxisMap {
  std::vector<uint16_t> a, b;
  std::vector<uint16_t> w;
};
// `source` pixels shown `upscaled` wide (a whole multiple of `source`) and smoothed to `area`.
AxisMap axis_map(int source, int upscaled, int area);

// Where the 320 x 400 picture goes in a frame: the largest 4:3 area that fits, centred, and the
// whole multiple of the picture it is first scaled to.
struct Placement {
  int x = 0, y = 0, width = 0, height = 0;  // the area, in frame pixels
  int upscale = 1;
};
Placement place_picture(int frame_width, int frame_height);

// One 8-bit plane of the picture (320 x 400, `src_stride` apart) into `area_w` x `area_h` pixels
// at `dst` (`dst_stride` apart), through the two axes' maps.
void scale_plane(const uint8_t* src, int src_stride, const AxisMap& across, const AxisMap& down, uint8_t* dst,
                 int dst_stride);

class VideoWriter {
 public:
  // Opens the file and the encoders: std::invalid_argument when the options cannot be encoded,
  // std::runtime_error when the file cannot be created.
  explicit VideoWriter(const VideoOptions& options);
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // Retrace `n` has begun and its picture is complete on `card` (text mode shows its text
  // screen in the 8 x 16 font, the cursor blinking): it is shown from the retrace's start to the
  // next one's.
  void picture(uint64_t n, const pc::VgaModel& card);
  // Sound the card played: `count` bytes of 16-bit stereo at `rate_hz`, then `silence_bytes`
  // of silence, the first frame being the `first_frame`-th since time 0 at that rate.
  void sound(uint64_t first_frame, uint32_t rate_hz, const void* bytes, size_t count, size_t silence_bytes);
  // Each throws RecordingFailed when the file cannot be written; the writer then takes nothing
  // more and the file holds what was written before.

  // The run ended at `end_us`: the frames and sound up to it, the encoders' last packets, the
  // end of the file. `ended_on` is the card as the program left it when it ended by itself (null
  // otherwise): on a text screen (the closing text), the file shows that screen three seconds
  // more, in silence. False with the reason in `error` (also when writing failed before).
  bool finish(uint64_t end_us, const pc::VgaModel* ended_on, std::string& error);

  uint64_t frames_written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
