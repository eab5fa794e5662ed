#include "platform/sim/video_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "platform/retrace_clock.h"
#include "platform/text_screen.h"
#include "platform/vga_model.h"

namespace sim {
namespace {

constexpr int kSourceWidth = pc::kScreenWidth, kSourceHeight = pc::kScreenHeight;
constexpr int kMaxUpscale = 8;  // as the desktop window
constexpr uint64_t kFpsLimitMilli = 1000'000;  // frames a second, at most 1000
constexpr size_t kQueuedFramesMax = 16;  // frames waiting for the encoding thread
constexpr int kTextWidth = pc::kTextWidth;    // text mode's 640 x 400 (the same height)
constexpr size_t kPictureBytes = size_t(kTextWidth) * kSourceHeight;  // the larger of the two pictures
// A run the program ended by itself ends on the text screen it left (the closing text): the file
// shows it this long after the program's end, as the screen stays after it returned to DOS.
constexpr uint64_t kLastScreenHoldUs = 3'000'000;
// Frame times are products of three 64-bit figures before the division (gcc's and clang's type).
__extension__ typedef unsigned __int128 Uint128;

[[noreturn]] void fail(const std::string& why) { throw std::invalid_argument(why); }

std::string av_error(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

bool parse_digits(const std::string& s, uint64_t& out, size_t max_digits = 9) {
  if (s.empty() || s.size() > max_digits) return false;
  out = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + uint64_t(c - '0');
  }
  return true;
}

// What a file name's ending asks for.
struct Container {
  const char* muxer;
  const char* video_encoder;
  const char* audio_encoder;  // null: pictures only
  const char* what;           // for messages
};

const Container* container_for(const std::string& path) {
  static const Container mp4{"mp4", "libx264", "aac", "MP4 with H.264 and AAC"};
  static const Container mkv{"matroska", "libx264", "aac", "Matroska with H.264 and AAC"};
  static const Container webm{"webm", "libvpx-vp9", "libopus", "WebM with VP9 and Opus"};
  static const Container webp{"webp", "libwebp_anim", nullptr, "animated WebP"};
  static const Container gif{"gif", "gif", nullptr, "GIF"};
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".mp4" || ext == ".m4v") return &mp4;
  if (ext == ".mkv") return &mkv;
  if (ext == ".webm") return &webm;
  if (ext == ".webp") return &webp;
  if (ext == ".gif") return &gif;
  return nullptr;
}

// BT.709, limited range, in 16.16 fixed point: what the stream is tagged with.
struct YuvMatrix {
  int32_t y[3], u[3], v[3];
  YuvMatrix() {
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double ys = 219.0 / 255.0, cs = 224.0 / 255.0;
    const double m[3][3] = {{kr * ys, kg * ys, kb * ys},
                            {-kr / (2 * (1 - kb)) * cs, -kg / (2 * (1 - kb)) * cs, 0.5 * cs},
                            {0.5 * cs, -kg / (2 * (1 - kr)) * cs, -kb / (2 * (1 - kr)) * cs}};
    for (int i = 0; i < 3; ++i) {
      y[i] = int32_t(std::lround(m[0][i] * 65536));
      u[i] = int32_t(std::lround(m[1][i] * 65536));
      v[i] = int32_t(std::lround(m[2][i] * 65536));
    }
  }
};

uint8_t clamp8(int32_t v) { return uint8_t(std::clamp(v, 0, 255)); }

}  // namespace

// --- the command line -------------------------------------------------------------------------------

void parse_video_size(const std::string& text, VideoOptions& o) {
  const size_t x = text.find('x');
  uint64_t w = 0, h = 0;
  if (x == std::string::npos || !parse_digits(text.substr(0, x), w, 5) || !parse_digits(text.substr(x + 1), h, 5))
    fail("--video-size '" + text + "' is not WIDTHxHEIGHT, e.g. 1280x960");
  if (w < 64 || h < 48 || w > 7680 || h > 4320)
    fail("--video-size " + text + " is out of range (64x48 to 7680x4320)");
  if (w % 2 || h % 2) fail("--video-size " + text + ": width and height must be even");
  o.width = int(w);
  o.height = int(h);
}

void parse_video_fps(const std::string& text, VideoOptions& o) {
  uint64_t num = 0, den = 1;
  const size_t slash = text.find('/');
  const size_t dot = text.find('.');
  bool ok;
  if (slash != std::string::npos) {
    ok = parse_digits(text.substr(0, slash), num) && parse_digits(text.substr(slash + 1), den) && den > 0;
  } else if (dot != std::string::npos) {
    const std::string frac = text.substr(dot + 1);
    ok = parse_digits(text.substr(0, dot), num, 4) && parse_digits(frac, den, 6);
    if (ok) {
      uint64_t scale = 1;
      for (size_t i = 0; i < frac.size(); ++i) scale *= 10;
      num = num * scale + den;
      den = scale;
    }
  } else {
    ok = parse_digits(text, num);
  }
  if (!ok) fail("--video-fps '" + text + "' is not a number of frames a second (60, 70.086 or 30000/1001)");
  if (num == 0 || num * 1000 > kFpsLimitMilli * den)
    fail("--video-fps " + text + " is out of range (more than 0, at most 1000)");
  const uint64_t g = std::gcd(num, den);
  if (num / g > 1'000'000 || den / g > 1'000'000) fail("--video-fps " + text + " is too fine a fraction");
  o.fps_num = num / g;
  o.fps_den = den / g;
}

void parse_video_quality(const std::string& text, VideoOptions& o) {
  uint64_t q = 0;
  if (!parse_digits(text, q, 2) || q > 51) fail("--video-quality '" + text + "' is not a CRF from 0 to 51");
  o.quality = int(q);
}

void parse_video_chroma(const std::string& text, VideoOptions& o) {
  if (text == "420") {
    o.full_chroma = false;
  } else if (text == "444") {
    o.full_chroma = true;
  } else {
    fail("--video-chroma '" + text + "' is not 420 or 444");
  }
}

void check_video_path(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) fail("--video needs a file name");
  const Container* c = container_for(path);
  if (!c) fail("--video " + path + ": no known container for that name (end it in .mp4, .mkv, .webm, .webp or .gif)");
  std::error_code ec;
  if (fs::is_directory(path, ec)) fail("--video " + path + " is a folder");
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec)) fail("--video " + path + ": the folder " + folder.string() + " does not exist");
  if (!av_guess_format(c->muxer, nullptr, nullptr))
    fail(std::string("--video ") + path + ": this system's libavformat cannot write " + c->what);
  for (const char* name : {c->video_encoder, c->audio_encoder})
    if (name && !avcodec_find_encoder_by_name(name))
      fail(std::string("--video ") + path + ": this system's libavcodec has no " + name + " encoder (needed for " +
           c->what + ")");
}

// --- scaling ----------------------------------------------------------------------------------------

AxisMap axis_map(int source, int upscaled, int area) {
  AxisMap m;
  m.a.resize(size_t(area));
  m.b.resize(size_t(area));
  m.w.resize(size_t(area));
  const int k = upscaled / source;
  for (int i = 0; i < area; ++i) {
    // the centre of destination pixel i in the upscaled picture, as linear filtering samples it
    const double pos = (i + 0.5) * upscaled / area - 0.5;
    const double lo = std::floor(pos);
    const int u0 = std::clamp(int(lo), 0, upscaled - 1), u1 = std::clamp(int(lo) + 1, 0, upscaled - 1);
    const int s0 = u0 / k, s1 = u1 / k;
    int w = int(std::lround((pos - lo) * 256));
    if (s0 == s1 || pos < 0) w = 0;
    if (w == 256) w = 255;
    m.a[size_t(i)] = uint16_t(s0);
    m.b[size_t(i)] = uint16_t(s1);
    m.w[size_t(i)] = uint16_t(w);
  }
  return m;
}

Placement place_picture(int frame_width, int frame_height) {
  Placement p;
  p.width = frame_width;
  p.height = frame_height;
  if (int64_t(frame_width) * 3 > int64_t(frame_height) * 4) {
    p.width = (frame_height * 4 / 3) & ~1;
  } else {
    p.height = (frame_width * 3 / 4) & ~1;
  }
  p.x = ((frame_width - p.width) / 2) & ~1;
  p.y = ((frame_height - p.height) / 2) & ~1;
  const int k = std::max((p.width + kSourceWidth - 1) / kSourceWidth, (p.height + kSourceHeight - 1) / kSourceHeight);
  p.upscale = std::clamp(k, 1, kMaxUpscale);
  return p;
}

void scale_plane(const uint8_t* src, int src_stride, const AxisMap& across, const AxisMap& down, uint8_t* dst,
                 int dst_stride) {
  const size_t w = across.a.size();
  // Each source row once across, then the rows blended down.
  thread_local std::vector<uint8_t> rows;
  rows.resize(size_t(kSourceHeight) * w);
  thread_local std::vector<uint8_t> row_done;
  row_done.assign(size_t(kSourceHeight), 0);
  auto row = [&](int r) -> const uint8_t* {
    uint8_t* out = &rows[size_t(r) * w];
    if (!row_done[size_t(r)]) {
      row_done[size_t(r)] = 1;
      const uint8_t* s = src + ptrdiff_t(r) * src_stride;
      for (size_t x = 0; x < w; ++x) {
        const int a = s[across.a[x]], b = s[across.b[x]], t = across.w[x];
        out[x] = uint8_t((a * (256 - t) + b * t + 128) >> 8);
      }
    }
    return out;
  };
  for (size_t y = 0; y < down.a.size(); ++y) {
    uint8_t* d = dst + ptrdiff_t(y) * dst_stride;
    const uint8_t* a = row(down.a[y]);
    const int t = down.w[y];
    if (t == 0) {
      std::memcpy(d, a, w);
      continue;
    }
    const uint8_t* b = row(down.b[y]);
    for (size_t x = 0; x < w; ++x) d[x] = uint8_t((a[x] * (256 - t) + b[x] * t + 128) >> 8);
  }
}

// --- the writer ---------------------------------------------------------------------------------------

struct VideoWriter::Impl {
  VideoOptions options;
  const Container* container = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  AVFrame* frame = nullptr;        // the picture as the encoder takes it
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
  int encoder_error = 0;  // the first failure's code, set before encoder_failed

  // the progress line
  bool progress = false;
  std::chrono::steady_clock::time_point started, last_progress;

  ~Impl() {
    stop_encoder();
    for (Job& j : jobs) av_frame_free(&j.frame);
    for (AVFrame*& f : held) av_frame_free(&f);
    if (format && format->pb) avio_closep(&format->pb);
    avformat_free_context(format);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    if (fifo) av_audio_fifo_free(fifo);
    if (!convert_planes.empty()) av_freep(&convert_planes[0]);
  }

  // the time output frame k begins, in microseconds
  uint64_t frame_time_us(uint64_t k) const {
    return uint64_t(static_cast<Uint128>(k) * options.fps_den * 1000000u / options.fps_num);
  }

  void open(const VideoOptions& o) {
    options = o;
    av_log_set_level(AV_LOG_ERROR);  // the libraries' notes are not for the person recording
    container = container_for(o.path);
    if (!container) fail("--video " + o.path + ": no known container for that name");
    place = place_picture(o.width, o.height);
    chroma_shift = o.full_chroma ? 0 : 1;
    indexed = std::strcmp(container->muxer, "gif") == 0;
    if (indexed) gif_entry(0xFF000000u);  // entry 0: the black of text mode and of the borders
    const int up_w = kSourceWidth * place.upscale, up_h = kSourceHeight * place.upscale;
    luma_across = axis_map(kSourceWidth, up_w, place.width);
    luma_down = axis_map(kSourceHeight, up_h, place.height);
    // text mode: its own whole multiple of 640 x 400 that covers the area
    const int text_up = std::clamp(std::max((place.width + kTextWidth - 1) / kTextWidth,
                                            (place.height + kSourceHeight - 1) / kSourceHeight),
                                   1, kMaxUpscale);
    text_luma_across = axis_map(kTextWidth, kTextWidth * text_up, place.width);
    text_luma_down = axis_map(kSourceHeight, kSourceHeight * text_up, place.height);
    if (indexed) {  // nearest: the pixel whose area holds the destination pixel's centre
      for (AxisMap* m : {&luma_across, &luma_down, &text_luma_across, &text_luma_down}) {
        const int source = m == &luma_across ? kSourceWidth : m == &text_luma_across ? kTextWidth : kSourceHeight;
        const int area = int(m->a.size());
        for (int i = 0; i < area; ++i) {
          m->a[size_t(i)] = m->b[size_t(i)] = uint16_t((2 * i + 1) * source / (2 * area));
          m->w[size_t(i)] = 0;
        }
      }
    }
    chroma_across = axis_map(kSourceWidth, up_w, place.width >> chroma_shift);
    chroma_down = axis_map(kSourceHeight, up_h, place.height >> chroma_shift);
    text_chroma_across = axis_map(kTextWidth, kTextWidth * text_up, place.width >> chroma_shift);
    text_chroma_down = axis_map(kSourceHeight, kSourceHeight * text_up, place.height >> chroma_shift);

    if (avformat_alloc_output_context2(&format, nullptr, container->muxer, nullptr) < 0 || !format)
      fail("--video " + o.path + ": cannot set up " + container->what);
    while (frame_time_us(first_frame) < o.from_us) ++first_frame;
    next_frame = first_frame;
    if (!container->audio_encoder && o.quality >= 0) fail("--video-quality does not apply to " + std::string(container->what));
    if (!container->audio_encoder && o.full_chroma) fail("--video-chroma 444: " + std::string(container->what) + " has 4:2:0 only");
    open_video();
    if (container->audio_encoder) open_audio();
    packet = av_packet_alloc();
    if (!packet) throw std::runtime_error("out of memory for " + o.path);

    // The file protocol only: the name is a file's, never a URL.
    AVDictionary* io_options = nullptr;
    av_dict_set(&io_options, "protocol_whitelist", "file", 0);
    const int r = avio_open2(&format->pb, ("file:" + o.path).c_str(), AVIO_FLAG_WRITE, nullptr, &io_options);
    av_dict_free(&io_options);
    if (r < 0) throw std::runtime_error("cannot create " + o.path + ": " + av_error(r));

    AVDictionary* mux_options = nullptr;
    // A fragment at each key frame: a recording cut short (a full disk) still plays up to its
    // last whole fragment.
    if (std::strcmp(container->muxer, "mp4") == 0)
      av_dict_set(&mux_options, "movflags", "+frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
    if (std::strcmp(container->muxer, "webp") == 0) av_dict_set(&mux_options, "loop", "0", 0);  // for ever
    const int h = avformat_write_header(format, &mux_options);
    av_dict_free(&mux_options);
    if (h < 0) throw std::runtime_error("cannot write " + o.path + ": " + av_error(h));
    header_written = true;
    encoder = std::thread([this] { encode_jobs(); });

    progress = o.progress;
    started = last_progress = std::chrono::steady_clock::now();
  }

  void open_video() {
    const AVCodec* codec = avcodec_find_encoder_by_name(container->video_encoder);
    if (!codec) fail(std::string("this system's libavcodec has no ") + container->video_encoder + " encoder");
    video = avcodec_alloc_context3(codec);
    frame = av_frame_alloc();
    if (!video || !frame) throw std::runtime_error("out of memory for " + options.path);
    video->width = options.width;
    video->height = options.height;
    video->pix_fmt = indexed ? AV_PIX_FMT_PAL8 : options.full_chroma ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    video->time_base = AVRational{int(options.fps_den), int(options.fps_num)};
    video->framerate = AVRational{int(options.fps_num), int(options.fps_den)};
    video->sample_aspect_ratio = AVRational{1, 1};
    // a key frame every two seconds: where a player can seek to, and the fragments' length
    video->gop_size = int(std::max<uint64_t>(1, 2 * options.fps_num / options.fps_den));
    video->color_range = AVCOL_RANGE_MPEG;
    video->colorspace = AVCOL_SPC_BT709;
    video->color_primaries = AVCOL_PRI_BT709;
    video->color_trc = AVCOL_TRC_BT709;
    // A thread for each 150,000 pixels, six at most: more wake each other more than they gain on
    // this picture (the whole disk took longer with libx264's own choice of 22 on 15 cores, and
    // four times the system time), and a small frame is done sooner than it is handed over.
    const int for_size = std::clamp(options.width * options.height / 150000, 1, 6);
    video->thread_count = std::min(for_size, int(std::max(1u, std::thread::hardware_concurrency())));
    if (format->oformat->flags & AVFMT_GLOBALHEADER) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (std::strcmp(container->video_encoder, "libx264") == 0) {
      // Pixel art keeps its edges at CRF 18; "veryfast" records the whole disk several times
      // faster than it plays.
      av_opt_set(video->priv_data, "preset", "veryfast", 0);
      av_opt_set_double(video->priv_data, "crf", options.quality >= 0 ? options.quality : 18, 0);
    } else if (std::strcmp(container->video_encoder, "libwebp_anim") == 0) {
      av_opt_set_double(video->priv_data, "quality", 80, 0);
    } else {
      av_opt_set(video->priv_data, "deadline", "realtime", 0);
      av_opt_set_int(video->priv_data, "cpu-used", 8, 0);
      av_opt_set_int(video->priv_data, "row-mt", 1, 0);
      av_opt_set_int(video->priv_data, "crf", options.quality >= 0 ? options.quality : 24, 0);
      video->bit_rate = 0;
    }
    const int r = avcodec_open2(video, codec, nullptr);
    if (r < 0) fail(std::string("--video ") + options.path + ": the " + container->video_encoder +
                    " encoder refuses " + std::to_string(options.width) + "x" + std::to_string(options.height) +
                    " at this frame rate: " + av_error(r));
    video_stream = avformat_new_stream(format, nullptr);
    if (!video_stream) throw std::runtime_error("out of memory for " + options.path);
    video_stream->time_base = video->time_base;
    video_stream->avg_frame_rate = video->framerate;
    video_stream->sample_aspect_ratio = video->sample_aspect_ratio;
    avcodec_parameters_from_context(video_stream->codecpar, video);

    frame->format = video->pix_fmt;
    frame->width = video->width;
    frame->height = video->height;
    frame->color_range = video->color_range;
    frame->colorspace = video->colorspace;
    if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("out of memory for " + options.path);
    paint_black();
  }

  void open_audio() {
    const AVCodec* codec = avcodec_find_encoder_by_name(container->audio_encoder);
    if (!codec) fail(std::string("this system's libavcodec has no ") + container->audio_encoder + " encoder");
    audio = avcodec_alloc_context3(codec);
    if (!audio) throw std::runtime_error("out of memory for " + options.path);
    // Opus runs at 48 kHz only; AAC takes the card's 44.1 kHz as it is.
    audio->sample_rate = std::strcmp(container->audio_encoder, "libopus") == 0 ? 48000 : 44100;
    audio->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&audio->ch_layout, &stereo);
    audio->bit_rate = 192000;
    audio->time_base = AVRational{1, audio->sample_rate};
    if (format->oformat->flags & AVFMT_GLOBALHEADER) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int r = avcodec_open2(audio, codec, nullptr);
    if (r < 0) fail(std::string("--video ") + options.path + ": the " + container->audio_encoder +
                    " encoder cannot be opened: " + av_error(r));
    audio_stream = avformat_new_stream(format, nullptr);
    if (!audio_stream) throw std::runtime_error("out of memory for " + options.path);
    audio_stream->time_base = audio->time_base;
    avcodec_parameters_from_context(audio_stream->codecpar, audio);
    fifo = av_audio_fifo_alloc(audio->sample_fmt, 2, std::max(audio->frame_size, 1024) * 4);
    if (!fifo) throw std::runtime_error("out of memory for " + options.path);
    open_resampler(in_rate);
    first_sound = frame_time_us(first_frame) * in_rate / 1000000;
  }

  void open_resampler(uint32_t rate) {
    swr_free(&resampler);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;  // the call takes it as non-const
    if (swr_alloc_set_opts2(&resampler, &audio->ch_layout, audio->sample_fmt, audio->sample_rate, &stereo,
                            AV_SAMPLE_FMT_S16, int(rate), 0, nullptr) < 0 ||
        swr_init(resampler) < 0)
      throw std::runtime_error("cannot convert the sound for " + options.path);
    in_rate = rate;
  }

  [[noreturn]] void write_failed(int code) {
    failed = true;
    failure = "writing " + options.path + " failed: " + av_error(code) + "; the recording ends there";
    throw RecordingFailed(failure);
  }

  // --- the encoding thread ---

  // Hands a frame (owned from here on) to the encoding thread, waiting while it is behind.
  void submit(AVFrame* f, bool is_audio) {
    std::unique_lock<std::mutex> lock(mutex);
    room_ready.wait(lock, [this] { return jobs.size() < kQueuedFramesMax || encoder_failed; });
    if (encoder_failed) {
      lock.unlock();
      av_frame_free(&f);
      write_failed(encoder_error);
    }
    jobs.push_back({f, is_audio});
    work_ready.notify_one();
  }

  void stop_encoder() {
    if (!encoder.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      jobs.push_back({nullptr, false});
      work_ready.notify_one();
    }
    encoder.join();
  }

  // False when the file could not be written (encoder_error says why).
  bool encode(AVCodecContext* ctx, AVStream* stream, AVFrame* f) {
    int r = avcodec_send_frame(ctx, f);
    while (r >= 0) {
      r = avcodec_receive_packet(ctx, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) break;
      av_packet_rescale_ts(packet, ctx->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(format, packet);  // takes the packet's data
      if (r >= 0 && format->pb->error < 0) r = format->pb->error;
    }
    encoder_error = r;
    return false;
  }

  void encode_jobs() {
    bool ok = true;
    while (true) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        work_ready.wait(lock, [this] { return !jobs.empty(); });
        job = jobs.front();
        jobs.pop_front();
        room_ready.notify_one();
      }
      if (!job.frame) break;
      if (ok) ok = job.audio ? encode(audio, audio_stream, job.frame) : encode(video, video_stream, job.frame);
      av_frame_free(&job.frame);
      if (!ok && !encoder_failed) {
        std::lock_guard<std::mutex> lock(mutex);
        encoder_failed = true;
        room_ready.notify_all();
      }
    }
    // the encoders' last packets
    if (ok) ok = encode(video, video_stream, nullptr) && (!audio || encode(audio, audio_stream, nullptr));
    if (!ok) encoder_failed = true;
  }

  void paint_black() {
    av_frame_make_writable(frame);
    if (indexed) {  // entry 0 everywhere: black
      for (int y = 0; y < frame->height; ++y) std::memset(frame->data[0] + ptrdiff_t(y) * frame->linesize[0], 0, size_t(frame->width));
      std::memcpy(frame->data[1], gif_palette.data(), 1024);
      return;
    }
    for (int p = 0; p < 3; ++p) {
      const int h = p ? frame->height >> chroma_shift : frame->height;
      const int w = p ? frame->width >> chroma_shift : frame->width;
      for (int y = 0; y < h; ++y) std::memset(frame->data[p] + ptrdiff_t(y) * frame->linesize[p], p ? 128 : 16, size_t(w));
    }
  }

  uint8_t gif_entry(uint32_t colour) {
    for (int i = 0; i < gif_colours; ++i)
      if (gif_palette[size_t(i)] == colour) return uint8_t(i);
    if (gif_colours < 256) {
      gif_palette[size_t(gif_colours)] = colour;
      return uint8_t(gif_colours++);
    }
    int best = 0;
    int64_t best_d = INT64_MAX;
    for (int i = 0; i < 256; ++i) {
      int64_t d = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        const int64_t c = int64_t((colour >> shift) & 0xFF) - int64_t((gif_palette[size_t(i)] >> shift) & 0xFF);
        d += c * c;
      }
      if (d < best_d) {
        best_d = d;
        best = i;
      }
    }
    return uint8_t(best);
  }

  void convert_indexed() {
    bool used[256] = {};
    const size_t pixels = size_t(shown_width()) * kSourceHeight;
    for (size_t i = 0; i < pixels; ++i) used[shown[i]] = true;
    uint8_t remap[256] = {};
    for (int e = 0; e < 256; ++e)
      if (used[e])
        remap[e] = gif_entry(0xFF000000u | uint32_t(pc::dac_to_8bit(shown_dac[size_t(e) * 3])) << 16 |
                             uint32_t(pc::dac_to_8bit(shown_dac[size_t(e) * 3 + 1])) << 8 |
                             pc::dac_to_8bit(shown_dac[size_t(e) * 3 + 2]));
    for (size_t i = 0; i < pixels; ++i) planes[0][i] = remap[shown[i]];
    std::memcpy(frame->data[1], gif_palette.data(), 1024);
    uint8_t* dst = frame->data[0] + ptrdiff_t(place.y) * frame->linesize[0] + place.x;
    scale_plane(planes[0].data(), shown_width(), across(false), down(false), dst, frame->linesize[0]);
  }

  // The shown picture into the encoder's frame.
  void convert() {
    if (av_frame_make_writable(frame) < 0) throw std::runtime_error("out of memory for " + options.path);
    if (shown_kind == Shown::black) {
      paint_black();
      return;
    }
    if (indexed) {
      convert_indexed();
      return;
    }
    static const YuvMatrix m;
    uint8_t lut[3][256];
    for (int e = 0; e < 256; ++e) {
      const int32_t r = pc::dac_to_8bit(shown_dac[size_t(e) * 3]), g = pc::dac_to_8bit(shown_dac[size_t(e) * 3 + 1]),
                    b = pc::dac_to_8bit(shown_dac[size_t(e) * 3 + 2]);
      lut[0][e] = clamp8(16 + ((m.y[0] * r + m.y[1] * g + m.y[2] * b + 32768) >> 16));
      lut[1][e] = clamp8(128 + ((m.u[0] * r + m.u[1] * g + m.u[2] * b + 32768) >> 16));
      lut[2][e] = clamp8(128 + ((m.v[0] * r + m.v[1] * g + m.v[2] * b + 32768) >> 16));
    }
    const size_t pixels = size_t(shown_width()) * kSourceHeight;
    for (size_t i = 0; i < pixels; ++i) {
      planes[0][i] = lut[0][shown[i]];
      planes[1][i] = lut[1][shown[i]];
      planes[2][i] = lut[2][shown[i]];
    }
    const bool letterboxed = place.width != frame->width || place.height != frame->height;
    if (letterboxed) paint_black();
    for (int p = 0; p < 3; ++p) {
      const int shift = p ? chroma_shift : 0;
      uint8_t* dst = frame->data[p] + ptrdiff_t(place.y >> shift) * frame->linesize[p] + (place.x >> shift);
      scale_plane(planes[p].data(), shown_width(), across(p != 0), down(p != 0), dst, frame->linesize[p]);
    }
  }

  void write_frame() {
    if (!converted) {
      convert();
      converted = true;
    }
    frame->pts = int64_t(next_frame - first_frame);
    AVFrame* copy = av_frame_clone(frame);  // shares the picture until it is next changed
    if (!copy) throw std::runtime_error("out of memory for " + options.path);
    if (indexed) {
      held.push_back(copy);
    } else {
      submit(copy, false);
    }
    ++next_frame;
    ++frames_written;
    if (progress) show_progress(false);
  }

  // Every output frame that begins before `t_us` shows the picture shown now.
  void frames_until(uint64_t t_us) {
    while (frame_time_us(next_frame) < t_us) write_frame();
  }

  void picture(uint64_t n, const pc::VgaModel& card) {
    if (failed || finished) return;
    frames_until(pc::retrace_start_us(n));
    const bool text = card.mode == pc::VideoMode::text;
    const bool lit = text && pc::cursor_lit(n);
    const CardState now{card.memory_writes, card.latched_start, card.mode, card.seq, card.crtc, card.dac,
                        text ? card.text.changes : 0, lit};
    if (now == card_state) return;
    card_state = now;
    if (text) {
      show_text(card.text, lit);
      return;
    }
    card.scan_out_indexes(scanned.data());
    const size_t bytes = size_t(kSourceWidth) * kSourceHeight;
    if (shown_kind == Shown::graphics && std::memcmp(scanned.data(), shown.data(), bytes) == 0 && card.dac == shown_dac)
      return;
    shown_kind = Shown::graphics;
    shown.swap(scanned);
    shown_dac = card.dac;
    converted = false;
  }

  void show_text(const pc::TextScreen& screen, bool lit) {
    screen.render(scanned.data(), lit);
    if (shown_kind == Shown::text && scanned == shown) return;
    shown_kind = Shown::text;
    shown.swap(scanned);
    shown_dac.fill(0);
    std::copy(pc::kTextPalette.begin(), pc::kTextPalette.end(), shown_dac.begin());
    converted = false;
  }

  // The program has ended on a text screen: from the next retrace on it stays, the cursor
  // blinking, for the hold.
  uint64_t hold_last_screen(uint64_t end_us, const pc::VgaModel& card) {
    if (card.mode != pc::VideoMode::text) return end_us;
    const pc::TextScreen screen = card.text;
    const uint64_t until = end_us + kLastScreenHoldUs;
    for (uint64_t n = pc::retraces_begun(end_us) + 1; pc::retrace_start_us(n) < until; ++n) {
      frames_until(pc::retrace_start_us(n));
      show_text(screen, pc::cursor_lit(n));
    }
    return until;
  }

  void encode_audio(int samples) {
    AVFrame* f = av_frame_alloc();
    if (!f) throw std::runtime_error("out of memory for " + options.path);
    f->nb_samples = samples;
    f->format = audio->sample_fmt;
    f->sample_rate = audio->sample_rate;
    if (av_channel_layout_copy(&f->ch_layout, &audio->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) {
      av_frame_free(&f);
      throw std::runtime_error("out of memory for " + options.path);
    }
    av_audio_fifo_read(fifo, reinterpret_cast<void**>(f->data), samples);
    f->pts = audio_pts;
    audio_pts += samples;
    submit(f, true);
  }

  void reserve_converted(int samples) {
    if (samples <= convert_capacity) return;
    if (!convert_planes.empty()) av_freep(&convert_planes[0]);
    convert_planes.assign(2, nullptr);
    if (av_samples_alloc(convert_planes.data(), nullptr, 2, samples, audio->sample_fmt, 0) < 0)
      throw std::runtime_error("out of memory for " + options.path);
    convert_capacity = samples;
  }

  // Card frames (null: silence) through the resampler into the encoder.
  void feed(const int16_t* data, size_t count) {
    if (fed_frames < first_sound) {  // before --video-from
      const size_t skip = size_t(std::min<uint64_t>(count, first_sound - fed_frames));
      fed_frames += skip;
      count -= skip;
      if (data) data += skip * 2;
    }
    while (count > 0) {
      const size_t chunk = std::min(count, silence.size() / 2);
      const uint8_t* in = reinterpret_cast<const uint8_t*>(data ? data : silence.data());
      reserve_converted(swr_get_out_samples(resampler, int(chunk)));
      const int got = swr_convert(resampler, convert_planes.data(), convert_capacity, &in, int(chunk));
      if (got < 0) throw std::runtime_error("cannot convert the sound for " + options.path);
      av_audio_fifo_write(fifo, reinterpret_cast<void**>(convert_planes.data()), got);
      const int size = audio->frame_size > 0 ? audio->frame_size : 1024;
      while (av_audio_fifo_size(fifo) >= size) encode_audio(size);
      fed_frames += chunk;
      count -= chunk;
      if (data) data += chunk * 2;
    }
  }

  void sound(uint64_t at_frame, uint32_t rate, const void* bytes, size_t count, size_t silence_bytes) {
    if (failed || finished || rate == 0 || !audio) return;
    if (rate != in_rate) {  // the card was opened again at another rate: the time so far in the old one
      const uint64_t t_us = fed_frames * 1000000 / in_rate;
      open_resampler(rate);
      fed_frames = t_us * rate / 1000000;
      first_sound = frame_time_us(first_frame) * rate / 1000000;
    }
    if (at_frame > fed_frames) feed(nullptr, size_t(at_frame - fed_frames));  // the card was closed
    const int16_t* samples = static_cast<const int16_t*>(bytes);
    size_t frames = count / 4, quiet = silence_bytes / 4;
    // what overlaps sound already written (a reopened card's first frame rounded down) is dropped
    if (at_frame < fed_frames) {
      const uint64_t skip = fed_frames - at_frame;
      const size_t from_sound = size_t(std::min<uint64_t>(skip, frames));
      samples += from_sound * 2;
      frames -= from_sound;
      quiet -= size_t(std::min<uint64_t>(skip - from_sound, quiet));
    }
    if (frames) feed(samples, frames);
    if (quiet) feed(nullptr, quiet);
  }

  bool finish(uint64_t end_us, const pc::VgaModel* ended_on, std::string& error) {
    if (finished) {
      error = failure;
      return !failed;
    }
    finished = true;
    try {
      if (!failed) {
        if (ended_on) end_us = hold_last_screen(end_us, *ended_on);
        frames_until(end_us);
        if (frames_written == 0) {
          failed = true;
          failure = "nothing was recorded in " + options.path + ": the run ended before --video-from";
        }
      }
      for (size_t i = 0; i < held.size() && !failed; ++i) {
        std::memcpy(held[i]->data[1], gif_palette.data(), 1024);
        AVFrame* f = held[i];
        held[i] = nullptr;
        submit(f, false);
      }
      if (!failed && audio) {
        const uint64_t due = end_us * in_rate / 1000000;
        if (due > fed_frames) feed(nullptr, size_t(due - fed_frames));
        // the resampler's tail, then exactly the run's length of sound
        reserve_converted(16384);
        while (true) {
          uint8_t** out = convert_planes.data();
          const int got = swr_convert(resampler, out, convert_capacity, nullptr, 0);
          if (got <= 0) break;
          av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), got);
        }
        const uint64_t start_us = frame_time_us(first_frame);
        const int64_t total = int64_t((std::max(end_us, start_us) - start_us) * uint64_t(audio->sample_rate) / 1000000);
        const int64_t have = audio_pts + av_audio_fifo_size(fifo);
        if (have > total) av_audio_fifo_drain(fifo, int(std::min<int64_t>(have - total, av_audio_fifo_size(fifo))));
        const int size = audio->frame_size > 0 ? audio->frame_size : 1024;
        while (av_audio_fifo_size(fifo) > 0) encode_audio(std::min(size, av_audio_fifo_size(fifo)));
      }
    } catch (const RecordingFailed&) {
    }
    stop_encoder();
    if (encoder_failed && !failed) {
      failed = true;
      failure = "writing " + options.path + " failed: " + av_error(encoder_error) + "; the recording ends there";
    }
    if (progress) show_progress(true);
    // After a failure the end is still tried: a disk with room again gets a whole file.
    if (header_written) {
      const int r = av_write_trailer(format);
      if (r < 0 && !failed) {
        failed = true;
        failure = "writing " + options.path + " failed: " + av_error(r);
      }
    }
    if (format->pb) {
      const int r = avio_closep(&format->pb);
      if (r < 0 && !failed) {
        failed = true;
        failure = "writing " + options.path + " failed: " + av_error(r);
      }
    }
    error = failure;
    return !failed;
  }

  void show_progress(bool last) {
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - last_progress < std::chrono::milliseconds(250)) return;
    last_progress = now;
    const double wall_s = std::chrono::duration<double>(now - started).count();
    const double virtual_s = double(frame_time_us(next_frame)) / 1e6;
    char share[32] = "";
    if (options.run_length_us > 0)
      std::snprintf(share, sizeof share, " (%.0f %%)",
                    std::min(100.0, 100.0 * virtual_s * 1e6 / double(options.run_length_us)));
    char line[160];
    const int n = std::snprintf(line, sizeof line, "\rquillmar-sim: recording %" PRIu64 " frames, %.1f s%s, %.1fx real time",
                                frames_written, virtual_s, share, wall_s > 0 ? virtual_s / wall_s : 0.0);
    std::fwrite(line, 1, size_t(std::max(n, 0)), stderr);
    std::fputs(last ? "\n" : "   ", stderr);
    std::fflush(stderr);
  }
};

VideoWriter::VideoWriter(const VideoOptions& options) : impl_(std::make_unique<Impl>()) { impl_->open(options); }
VideoWriter::~VideoWriter() = default;

void VideoWriter::picture(uint64_t n, const pc::VgaModel& card) { impl_->picture(n, card); }
void VideoWriter::sound(uint64_t first_frame, uint32_t rate_hz, const void* bytes, size_t count, size_t silence_bytes) {
  impl_->sound(first_frame, rate_hz, bytes, count, silence_bytes);
}
bool VideoWriter::finish(uint64_t end_us, const pc::VgaModel* ended_on, std::string& error) {
  return impl_->finish(end_us, ended_on, error);
}
uint64_t VideoWriter::frames_written() const { return impl_->frames_written; }

}  // namespace sim
