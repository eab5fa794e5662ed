#pragma once
// The writer behind VideoWriter, in parts: opening the file and the encoders and the encoding
// thread (video_encoder.cpp), the card's picture into the encoder's frames (video_picture.cpp),
// the card's sound into the audio encoder (video_sound.cpp), the end of the file
// (video_writer.cpp); the command line in video_options.cpp, the scaling in video_scale.cpp.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/video_writer.h"
#include "platform/text_screen.h"
#include "platform/vga_model.h"

namespace sim {

constexpr int kSourceWidth = pc::kScreenWidth, kSourceHeight = pc::kScreenHeight;
constexpr int kMaxUpscale = 8;                 // as the desktop window
constexpr uint64_t kFpsLimitMilli = 1000'000;  // frames a second, at most 1000
constexpr size_t kQueuedFramesMax = 16;        // frames waiting for the encoding thread
constexpr int kTextWidth = pc::kTextWidth;     // text mode's 640 x 400 (the same height)
constexpr size_t kPictureBytes = size_t(kTextWidth) * kSourceHeight;  // the larger of the two pictures
// A run the program ended by itself ends on the text screen it left (the closing text): the file
// shows it this long after the program's end, as the screen stays after it returned to DOS.
constexpr uint64_t kLastScreenHoldUs = 3'000'000;
// Frame times are products of three 64-bit figures before the division (gcc's and clang's type).
__extension__ typedef unsigned __int128 Uint128;

[[noreturn]] inline void fail(const std::string& why) { throw std::invalid_argument(why); }

inline std::string av_error(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// What a file name's ending asks for.
struct Container {
  const char* muxer;
  const char* video_encoder;
  const char* audio_encoder;  // null: pictures only
  const char* what;           // for messages
};
const Container* container_for(const std::string& path);

struct VideoWriter::Impl {
  // The whole recording in this process; a segment's frames into its packet file; or the
  // segments' packets and this process's sound into the file (--video-jobs).
  enum class Role { whole, segment, mux };
  Role role = Role::whole;
  VideoOptions options;
  const Container* container = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  AVFrame* frame = nullptr;  // the picture as the encoder takes it
  AVPacket* packet = nullptr;
  SwrContext* resampler = nullptr;
  AVAudioFifo* fifo = nullptr;
  bool header_written = false;
  bool failed = false;  // on the program's thread: nothing more is taken
  bool finished = false;
  std::string failure;

  Placement place;
  AxisMap luma_across, luma_down, chroma_across, chroma_down;
  // the same for text mode's 640 x 400, scaled into the same area
  AxisMap text_luma_across, text_luma_down, text_chroma_across, text_chroma_down;
  int chroma_shift = 1;  // 4:2:0 halves the colour planes both ways
  // GIF: the card's own colours, scaled nearest (no new colours). The encoder sends only what
  // changed since the frame before, and only while the palette stays the first frame's: so an
  // entry keeps its colour for the whole file (colours take entries as they first appear, past
  // 256 the nearest), and the frames wait in memory for the palette of them all (a clip's few
  // seconds; a picture shown again is held once).
  bool indexed = false;
  std::array<uint32_t, 256> gif_palette{};
  int gif_colours = 0;
  std::vector<AVFrame*> held;

  // The picture shown now as palette indexes and the DAC, whether the encoder's frame already
  // holds it, and the card's state when it was taken: a card that has not changed since shows
  // the same picture without being scanned again.
  // A text screen is shown as colour numbers 0..15 of 640 x 400 with the text palette as its DAC.
  enum class Shown { black, graphics, text };
  std::vector<uint8_t> shown = std::vector<uint8_t>(kPictureBytes);
  std::vector<uint8_t> scanned = std::vector<uint8_t>(kPictureBytes);
  std::array<uint8_t, 768> shown_dac{};
  Shown shown_kind = Shown::black;
  bool converted = false;
  struct CardState {
    uint64_t memory_writes = UINT64_MAX;
    uint16_t latched_start = 0;
    pc::VideoMode mode = pc::VideoMode::text;
    std::array<uint8_t, 8> seq{};
    std::array<uint8_t, 0x19> crtc{};
    std::array<uint8_t, 768> dac{};
    uint64_t text_changes = 0;
    bool cursor_lit = false;
    bool operator==(const CardState&) const = default;
  } card_state;
  std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(kPictureBytes), std::vector<uint8_t>(kPictureBytes),
                                    std::vector<uint8_t>(kPictureBytes)};
  int shown_width() const { return shown_kind == Shown::text ? kTextWidth : kSourceWidth; }
  const AxisMap& across(bool chroma) const {
    if (shown_kind == Shown::text) return chroma ? text_chroma_across : text_luma_across;
    return chroma ? chroma_across : luma_across;
  }
  const AxisMap& down(bool chroma) const {
    if (shown_kind == Shown::text) return chroma ? text_chroma_down : text_luma_down;
    return chroma ? chroma_down : luma_down;
  }
  // Output frames are numbered from time 0; the file starts with frame `first_frame` (the first at
  // or after --video-from), and its sound with the card's frame `first_sound`.
  uint64_t first_frame = 0, first_sound = 0;
  uint64_t next_frame = 0;  // the output frame to write next
  uint64_t frames_written = 0;

  // sound: frames of the card's rate fed to the resampler, samples of the stream's rate encoded
  uint32_t in_rate = 44100;
  uint64_t fed_frames = 0;
  int64_t audio_pts = 0;
  std::vector<int16_t> silence = std::vector<int16_t>(8192 * 2, 0);
  std::vector<uint8_t*> convert_planes;
  int convert_capacity = 0;

  // The encoders and the muxer run on a thread of their own, fed frames in order (null: the end).
  struct Job {
    AVFrame* frame;
    bool audio;
  };
  std::thread encoder;
  std::mutex mutex;
  std::condition_variable work_ready, room_ready;
  std::deque<Job> jobs;
  std::atomic<bool> encoder_failed{false};
  int encoder_error = 0;        // the first failure's code, set before encoder_failed
  std::string encoder_message;  // or its whole message (a segment that failed)

  // role segment: the packets, buffered, into options.segment_fd
  std::vector<uint8_t> segment_out;
  // role mux: the segment read now, where in its file, and the packet read but not yet written
  AVRational video_time_base{1, 1};
  size_t segment_now = 0;
  bool segment_open = false, video_done = false, packet_waiting = false;
  uint64_t segment_offset = 0, segment_frames = 0;
  int64_t last_video_dts = INT64_MIN;
  std::vector<uint8_t> segment_in;
  size_t segment_in_at = 0;
  AVPacket* video_packet = nullptr;

  // the progress line
  bool progress = false;
  std::chrono::steady_clock::time_point started, last_progress;

  ~Impl();

  // the time output frame k begins, in microseconds
  uint64_t frame_time_us(uint64_t k) const { return video_frame_time_us(options, k); }

  // video_encoder.cpp: the file, its encoders and the resampler
  void open(const VideoOptions& o);
  void open_video();
  void open_audio();
  void open_resampler(uint32_t rate);
  [[noreturn]] void write_failed(int code);

  // --- the encoding thread ---

  // Hands a frame (owned from here on) to the encoding thread, waiting while it is behind.
  void submit(AVFrame* f, bool is_audio);
  void stop_encoder();
  // False when the file could not be written (encoder_error says why).
  bool encode(AVCodecContext* ctx, AVStream* stream, AVFrame* f);
  void encode_jobs();

  // video_picture.cpp
  void paint_black();
  uint8_t gif_entry(uint32_t colour);
  void convert_indexed();
  // The shown picture into the encoder's frame.
  void convert();
  void write_frame();
  // Every output frame that begins before `t_us` shows the picture shown now.
  void frames_until(uint64_t t_us);
  void picture(uint64_t n, const pc::VgaModel& card);
  void show_text(const pc::TextScreen& screen, bool lit);
  // The program has ended on a text screen: from the next retrace on it stays, the cursor
  // blinking, for the hold.
  uint64_t hold_last_screen(uint64_t end_us, const pc::VgaModel& card);

  // video_sound.cpp
  void encode_audio(int samples);
  void reserve_converted(int samples);
  // Card frames (null: silence) through the resampler into the encoder.
  void feed(const int16_t* data, size_t count);
  void sound(uint64_t at_frame, uint32_t rate, const void* bytes, size_t count, size_t silence_bytes);

  // video_segments.cpp
  void segment_header();
  bool segment_write(const void* bytes, size_t count, bool flush);
  bool segment_packet(const AVPacket* p);
  bool segment_end();
  // role mux: the segments' video packets whose decoding time is not after `dts` in `tb` (all
  // that are left when `all`) into the file; false with encoder_message set when a segment failed
  bool mux_video_until(int64_t dts, AVRational tb, bool all);
  bool next_video_packet();
  bool open_segment();
  bool segment_read(void* to, size_t count);
  std::string segment_name(const VideoSegment& s) const;
  void stop_segments();  // the processes still running are ended, their files closed

  // video_writer.cpp
  bool finish(uint64_t end_us, const pc::VgaModel* ended_on, std::string& error);
  void show_progress(bool last);
};

}  // namespace sim
