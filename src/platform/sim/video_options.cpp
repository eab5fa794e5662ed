// --video's options as the command line gives them, and the file's name checked before the run.
#include "platform/sim/video_writer_impl.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <numeric>

namespace sim {
namespace {

// Takes bare ASCII digits only: a sign, a space or an empty text is refused. The length cap comes
// before the loop, so the sum cannot overflow. On failure `out` may hold the digits read before
// the bad one.
bool parse_digits(const std::string& s, uint64_t& out, size_t max_digits = 9) {
  if (s.empty() || s.size() > max_digits) return false;
  out = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + uint64_t(c - '0');
  }
  return true;
}

}  // namespace

// The result points to a static entry, so callers never free it. Null means an unknown extension;
// a null audio encoder marks a container written without sound.
const Container* container_for(const std::string& path) {
  static const Container mp4{"mp4", "libx264", "aac", "MP4 with H.264 and AAC"};
  static const Container mkv{"matroska", "libx264", "aac", "Matroska with H.264 and AAC"};
  static const Container webm{"webm", "libvpx-vp9", "libopus", "WebM with VP9 and Opus"};
  static const Container webp{"webp", "libwebp_anim", nullptr, "animated WebP"};
  static const Container gif{"gif", "gif", nullptr, "GIF"};
  std::string ext = std::filesystem::path(path).extension().string();
  // Folded so that ".MP4" matches too; the unsigned char parameter matters because tolower is
  // undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".mp4" || ext == ".m4v") return &mp4;
  if (ext == ".mkv") return &mkv;
  if (ext == ".webm") return &webm;
  if (ext == ".webp") return &webp;
  if (ext == ".gif") return &gif;
  return nullptr;
}

// --- the command line -------------------------------------------------------------------------------

void parse_video_size(const std::string& text, VideoOptions& o) {
  // Split at the first x; a second one ends up in the height ("960x2") and parse_digits refuses
  // it.
  const size_t x = text.find('x');
  uint64_t w = 0, h = 0;
  if (x == std::string::npos || !parse_digits(text.substr(0, x), w, 5) ||
      !parse_digits(text.substr(x + 1), h, 5))
    fail("--video-size '" + text + "' is not WIDTHxHEIGHT, e.g. 1280x960");
  if (w < 64 || h < 48 || w > 7680 || h > 4320)
    fail("--video-size " + text + " is out of range (64x48 to 7680x4320)");
  // Where the chroma planes have half the size, an odd width or height would leave an edge without
  // a whole chroma sample.
  if (w % 2 || h % 2) fail("--video-size " + text + ": width and height must be even");
  o.width = int(w);
  o.height = int(h);
}

// All three forms end as a reduced fraction, so no rate is rounded. "70.086" gives 70086/1000,
// stored as 35043/500.
void parse_video_fps(const std::string& text, VideoOptions& o) {
  uint64_t num = 0, den = 1;
  const size_t slash = text.find('/');
  const size_t dot = text.find('.');
  bool ok;
  if (slash != std::string::npos) {
    ok = parse_digits(text.substr(0, slash), num) && parse_digits(text.substr(slash + 1), den) && den > 0;
  } else if (dot != std::string::npos) {
    const std::string frac = text.substr(dot + 1);
    // `den` holds the decimals' digits for the moment. The scale comes from their count, so the
    // leading zero of "086" still counts.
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
  // The limit applies after reduction: "60.000000" becomes 60/1 and passes, while "60.000001"
  // cannot be reduced and fails.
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

void parse_video_jobs(const std::string& text, VideoOptions& o) {
  uint64_t n = 0;
  // Zero must not pass: run_video_jobs divides by a multiple of this number.
  if (!parse_digits(text, n, 3) || n < 1 || n > 64)
    fail("--video-jobs '" + text + "' is not a number of processes from 1 to 64");
  o.jobs = int(n);
}

bool video_jobs_apply(const std::string& path) {
  const Container* c = container_for(path);
  return c && std::strcmp(c->video_encoder, "libx264") == 0;
}

// Computed from k each time, so rounding down does not add up: at 30000/1001, frame 1 is at 33366
// us and frame 3 at exactly 100100. The product is taken in 128 bits before the division; fps_num
// must not be 0.
uint64_t video_frame_time_us(const VideoOptions& o, uint64_t k) {
  return uint64_t(static_cast<Uint128>(k) * o.fps_den * 1000000u / o.fps_num);
}

// The first frame at or after from_us: at 60 frames a second, 1000000 us gives frame 60.
uint64_t video_first_frame(const VideoOptions& o) {
  uint64_t k = 0;
  while (video_frame_time_us(o, k) < o.from_us) ++k;
  return k;
}

// Two seconds of frames, rounded down: 120 at 60, 59 at 30000/1001. Slow rates would give 0, by
// which run_video_jobs would divide, hence the minimum of 1.
uint64_t video_key_interval(const VideoOptions& o) {
  return std::max<uint64_t>(1, 2 * o.fps_num / o.fps_den);
}

void check_video_path(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) fail("--video needs a file name");
  const Container* c = container_for(path);
  if (!c)
    fail("--video " + path +
         ": no known container for that name (end it in .mp4, .mkv, .webm, .webp or .gif)");
  std::error_code ec;
  if (fs::is_directory(path, ec)) fail("--video " + path + " is a folder");
  fs::path folder = fs::path(path).parent_path();
  // A bare file name has an empty parent, which is_directory would reject.
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec))
    fail("--video " + path + ": the folder " + folder.string() + " does not exist");
  if (!av_guess_format(c->muxer, nullptr, nullptr))
    fail(std::string("--video ") + path + ": this system's libavformat cannot write " + c->what);
  // The name alone proves nothing about the installed libraries, so the encoders are looked up as
  // well; WebP and GIF have no audio encoder to look for.
  for (const char* name : {c->video_encoder, c->audio_encoder})
    if (name && !avcodec_find_encoder_by_name(name))
      fail(std::string("--video ") + path + ": this system's libavcodec has no " + name +
           " encoder (needed for " + c->what + ")");
}

}  // namespace sim
