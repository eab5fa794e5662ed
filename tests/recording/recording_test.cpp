// quillmar-sim --video on the disk as built, read back with ffprobe and ffmpeg: what the file
// says it holds, its frames against the PNG captures of the same retraces, its sound against
// the --wav of the same run, the frames a 60 Hz recording chooses, bad arguments, a full disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/retrace_clock.h"
#include "platform/sim/video_writer.h"
#include "platform/text_screen.h"
#include "platform/vga_model.h"
#include "support/disk_fixture.h"

namespace {

namespace fs = std::filesystem;
using disktest::SimRun;

const char* const kDiskFiles[] = {"quillmar.dat", "quillmar.xm", "youreyes.xm", "eastern.xm",
                                  "onthengt.xm",  "weeping.xm",  "shadows.xm",  "images.xm"};
constexpr int kRate = 44100;
// The intro's first zoom, a new picture every retrace: an off-by-one frame shows at once.
constexpr uint64_t kZoomFirst = 610, kZoomLast = 735;
const char* const kFullChroma = "--video-chroma";
const char* const kQuality = "--video-quality";
const char* const kNearLossless = "4";

// A folder holding the built disk (linked, not copied), to run quillmar-sim in.
struct DiskDir : disktest::TempDir {
  DiskDir() {
    for (const char* f : kDiskFiles) fs::create_symlink(fs::path(QUILL_DISK_DIR) / f, file(f));
  }
};

// Runs a program (no shell) and returns its standard output; the status in `status`.
std::string capture(const std::vector<std::string>& args, int* status = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int w = 0;
  waitpid(pid, &w, 0);
  if (status) *status = WIFEXITED(w) ? WEXITSTATUS(w) : 128;
  return out;
}

// ffprobe's key=value lines of one stream ("v:0", "a:0").
std::map<std::string, std::string> probe(const std::string& file, const std::string& stream) {
  const std::string out =
      capture({"ffprobe", "-v", "error", "-select_streams", stream, "-count_packets", "-show_entries",
               "stream=codec_name,width,height,pix_fmt,r_frame_rate,sample_rate,start_time,"
               "duration,nb_read_packets",
               "-of", "default=noprint_wrappers=1", file});
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos)
      fields[line.substr(0, eq)] = line.substr(eq + 1);
  return fields;
}

// The container's own duration (Matroska keeps none for each stream).
double format_duration(const std::string& file) {
  return std::atof(
      capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file})
          .c_str());
}

double number(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it == fields.end() ? NAN : std::atof(it->second.c_str());
}

// The frames numbered `frames` (from 0) as RGB, decoded by ffmpeg with the stream's own matrix.
std::vector<std::vector<uint8_t>> decode_frames(const std::string& file, const std::vector<uint64_t>& frames,
                                                int width, int height) {
  std::string select;
  for (const uint64_t n : frames)
    select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(n) + ")";
  const std::string raw = capture({"ffmpeg", "-v", "error", "-i", file, "-vf",
                                   "select='" + select +
                                       "',scale=in_color_matrix=bt709:in_range=tv:flags=bicubic+accurate_rnd+"
                                       "full_chroma_int,format=rgb24",
                                   "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
  const size_t size = size_t(width) * size_t(height) * 3;
  std::vector<std::vector<uint8_t>> out;
  for (size_t p = 0; p + size <= raw.size(); p += size)
    out.emplace_back(raw.begin() + ptrdiff_t(p), raw.begin() + ptrdiff_t(p + size));
  return out;
}

// A 320 x 400 capture as the recording shows it in a `width` x `height` frame (4:3 sizes).
std::vector<uint8_t> scaled(const std::vector<uint8_t>& rgb, int width, int height) {
  const sim::Placement p = sim::place_picture(width, height);
  const sim::AxisMap across = sim::axis_map(pc::kScreenWidth, pc::kScreenWidth * p.upscale, p.width);
  const sim::AxisMap down = sim::axis_map(pc::kScreenHeight, pc::kScreenHeight * p.upscale, p.height);
  std::vector<uint8_t> plane(size_t(pc::kScreenWidth) * pc::kScreenHeight),
      out_plane(size_t(width) * size_t(height));
  std::vector<uint8_t> out(size_t(width) * size_t(height) * 3);
  for (int c = 0; c < 3; ++c) {
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = rgb[i * 3 + size_t(c)];
    sim::scale_plane(plane.data(), pc::kScreenWidth, across, down, out_plane.data(), width);
    for (size_t i = 0; i < out_plane.size(); ++i) out[i * 3 + size_t(c)] = out_plane[i];
  }
  return out;
}

// Console bytes as text mode draws them (the cursor lit or not), scaled into a `width` x `height`
// frame of 4:3 as the recording scales text mode's 640 x 400.
std::vector<uint8_t> text_frame(const std::string& console, bool cursor_lit, int width, int height) {
  pc::TextScreen screen;
  screen.write(console.data(), console.size());
  std::vector<uint8_t> colours(size_t(pc::kTextWidth) * pc::kTextHeight);
  screen.render(colours.data(), cursor_lit);
  const sim::Placement p = sim::place_picture(width, height);
  const int k = std::max((p.width + pc::kTextWidth - 1) / pc::kTextWidth,
                         (p.height + pc::kTextHeight - 1) / pc::kTextHeight);
  const sim::AxisMap across = sim::axis_map(pc::kTextWidth, pc::kTextWidth * k, p.width);
  const sim::AxisMap down = sim::axis_map(pc::kTextHeight, pc::kTextHeight * k, p.height);
  std::vector<uint8_t> plane(colours.size()), out_plane(size_t(width) * size_t(height)),
      out(size_t(width) * size_t(height) * 3);
  for (int c = 0; c < 3; ++c) {
    for (size_t i = 0; i < plane.size(); ++i)
      plane[i] = pc::dac_to_8bit(pc::kTextPalette[colours[i] * 3u + unsigned(c)]);
    sim::scale_plane(plane.data(), pc::kTextWidth, across, down, out_plane.data(), width);
    for (size_t i = 0; i < out_plane.size(); ++i) out[i * 3 + size_t(c)] = out_plane[i];
  }
  return out;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
  const double mse = sum / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Sound as mono doubles: the recording's decoded at 44.1 kHz, and a --wav file's.
std::vector<double> mono(const std::string& s16) {
  std::vector<double> out(s16.size() / 4);
  const auto* p = reinterpret_cast<const int16_t*>(s16.data());
  for (size_t i = 0; i < out.size(); ++i) out[i] = (double(p[2 * i]) + double(p[2 * i + 1])) / 2;
  return out;
}
std::vector<double> recording_sound(const std::string& file) {
  return mono(capture({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-f", "s16le", "-ac", "2", "-ar",
                       std::to_string(kRate), "-"}));
}
std::vector<double> wav_sound(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return mono(bytes.size() > 44 ? bytes.substr(44) : "");
}

double rms(const std::vector<double>& s, size_t from, size_t count) {
  double sum = 0;
  for (size_t i = from; i < from + count && i < s.size(); ++i) sum += s[i] * s[i];
  return std::sqrt(sum / double(count));
}

struct Match {
  long lag = 0;         // where the WAV's window lies in the recording, minus where it should
  double level_db = 0;  // the recording's level against the WAV's over the window
};
// The WAV's `count` samples from `from` found in the recording, searched for within 50 ms of
// `expected_offset` (the recording's sample at which the WAV's first one should be).
Match find_in_recording(const std::vector<double>& wav, const std::vector<double>& rec, size_t from,
                        size_t count, size_t expected_offset) {
  const long search = kRate / 20;
  Match best;
  double best_corr = -1e300;
  for (long lag = -search; lag <= search; ++lag) {
    const long start = long(from + expected_offset) + lag;
    if (start < 0 || size_t(start) + count > rec.size()) continue;
    double corr = 0;
    for (size_t i = 0; i < count; ++i) corr += wav[from + i] * rec[size_t(start) + i];
    if (corr > best_corr) {
      best_corr = corr;
      best.lag = lag;
    }
  }
  const size_t at = size_t(long(from + expected_offset) + best.lag);
  best.level_db = 20 * std::log10(rms(rec, at, count) / rms(wav, from, count));
  return best;
}

// The first window of `count` samples at or after `from` (searching backwards when `backwards`)
// whose level is well above silence.
size_t loud_window(const std::vector<double>& s, size_t from, size_t count, bool backwards) {
  const size_t step = count / 4;
  for (size_t at = from; at + count <= s.size(); at = backwards ? at - step : at + step) {
    if (rms(s, at, count) > 1000) return at;
    if (backwards && at < step) break;
  }
  ADD_FAILURE() << "no music found in the --wav capture";
  return from;
}

// The key event's time: the card opens as the program reads the device key.
size_t card_open_frame(const SimRun& r) {
  const disktest::Event* key = r.first("key");
  return key ? size_t(std::llround(key->t_ms * kRate / 1000)) : 0;
}

// Whether the recording's sound matches the WAV at the start of the music and at its end.
void expect_sound_matches(const std::string& video, const std::string& wav_file, const SimRun& run) {
  const std::vector<double> rec = recording_sound(video), wav = wav_sound(wav_file);
  ASSERT_GT(wav.size(), size_t(kRate)) << "the --wav capture is too short";
  // The decoded sound begins at the stream's start time: before 0 by the AAC encoder's delay.
  const double start_s = number(probe(video, "a:0"), "start_time");
  ASSERT_LE(start_s, 0);
  const size_t count = kRate / 2, open = card_open_frame(run) + size_t(std::llround(-start_s * kRate));
  const size_t start = loud_window(wav, 0, count, false);
  const size_t end = loud_window(wav, wav.size() - count, count, true);
  for (const size_t from : {start, end}) {
    const Match m = find_in_recording(wav, rec, from, count, open);
    std::printf("sound at %.3f s of the --wav: lag %ld samples, level %+.3f dB\n", double(from) / kRate,
                m.lag, m.level_db);
    EXPECT_LE(std::abs(m.lag), kRate / 1000) << "the sound lags by " << m.lag << " samples at " << from;
    EXPECT_LE(std::abs(m.level_db), 0.5) << "the level differs by " << m.level_db << " dB at " << from;
  }
}

std::string frame_list(uint64_t first, uint64_t last) {
  return std::to_string(first) + "-" + std::to_string(last);
}

// --- the picture ------------------------------------------------------------------------------------------

TEST(VideoScaling, PixelsStaySharpAndTheAreaIsFourToThree) {
  struct Case {
    int w, h;
    sim::Placement want;
  };
  const Case cases[] = {
      {1280, 960, {0, 0, 1280, 960, 4}}, {640, 480, {0, 0, 640, 480, 2}},
      {320, 240, {0, 0, 320, 240, 1}},   {1920, 1080, {240, 0, 1440, 1080, 5}},
      {800, 800, {0, 100, 800, 600, 3}},
  };
  for (const Case& c : cases) {
    const sim::Placement p = sim::place_picture(c.w, c.h);
    EXPECT_EQ(std::vector<int>({p.x, p.y, p.width, p.height, p.upscale}),
              std::vector<int>({c.want.x, c.want.y, c.want.width, c.want.height, c.want.upscale}))
        << c.w << "x" << c.h;
  }
  // 1280 x 960: across, each column one source pixel; down, the rows of one source row at full
  // strength, a blend of two neighbours only where two rows meet.
  const sim::AxisMap across = sim::axis_map(320, 1280, 1280);
  for (int x = 0; x < 1280; ++x) {
    EXPECT_EQ(across.a[size_t(x)], x / 4);
    EXPECT_EQ(across.w[size_t(x)], 0);
  }
  const sim::AxisMap down = sim::axis_map(400, 1600, 960);
  std::vector<int> sharp_rows(400);
  for (size_t y = 0; y < 960; ++y) {
    EXPECT_LE(down.b[y] - down.a[y], 1);
    if (down.w[y] == 0) ++sharp_rows[down.a[y]];
    if (y > 0) {
      EXPECT_GE(down.a[y], down.a[y - 1]);
    }
  }
  for (int r = 0; r < 400; ++r)
    EXPECT_GE(sharp_rows[size_t(r)], 1) << "source row " << r << " is only ever blended";
}

// --- recordings -------------------------------------------------------------------------------------------

// 11 s of the disk at 70.086 Hz, 640 x 480: the intro's text screens (black) and its first zoom.
// Where frames are held against the captures, colour at every pixel and a near-lossless CRF: at
// 4:2:0 and the default CRF 18 the zoom's detailed picture comes out at 36 dB.
TEST(Recording, FramesAndSoundAreTheSimulatedPcs) {
  DiskDir dir;
  const SimRun r =
      disktest::run_sim(dir.path(), {"--keys", "0.1:1", "--until", "11", "--video", "a.mp4", "--video-size",
                                     "640x480", kFullChroma, "444", kQuality, kNearLossless, "--frames",
                                     frame_list(kZoomFirst, kZoomLast), "--out", "shots", "--wav", "a.wav"});
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "") << "no progress line when standard error is not a terminal";
  const std::string video = dir.file("a.mp4");

  const auto v = probe(video, "v:0"), a = probe(video, "a:0");
  EXPECT_EQ(v.at("codec_name"), "h264");
  EXPECT_EQ(v.at("width") + "x" + v.at("height"), "640x480");
  EXPECT_EQ(v.at("pix_fmt"), "yuv444p");
  EXPECT_EQ(v.at("r_frame_rate"), "35043/500") << "the card's 70.086 Hz";
  const double frame_s = 1 / 70.086;
  EXPECT_EQ(number(v, "start_time"), 0);
  EXPECT_NEAR(number(v, "duration"), 11.0, frame_s);
  EXPECT_EQ(number(v, "nb_read_packets"),
            double(pc::retraces_begun(11'000'000) + 1));  // frame 0: before the first retrace
  EXPECT_EQ(a.at("codec_name"), "aac");
  EXPECT_EQ(a.at("sample_rate"), "44100");
  EXPECT_NEAR(number(a, "start_time") + number(a, "duration"), 11.0, frame_s)
      << "the sound ends with the run";

  // Video frame n is retrace n's picture.
  const std::vector<uint64_t> chosen = {kZoomFirst, 640, 671, 700, kZoomLast};
  const auto frames = decode_frames(video, chosen, 640, 480);
  ASSERT_EQ(frames.size(), chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    const auto png = disktest::read_frame(disktest::frame_path(dir.file("shots"), chosen[i]));
    ASSERT_FALSE(png.empty()) << "no capture of retrace " << chosen[i];
    const double same = psnr(frames[i], scaled(png, 640, 480));
    EXPECT_GE(same, 40) << "retrace " << chosen[i];
    const auto next = disktest::read_frame(
        disktest::frame_path(dir.file("shots"), i + 1 < chosen.size() ? chosen[i] + 1 : chosen[i] - 1));
    EXPECT_LT(psnr(frames[i], scaled(next, 640, 480)), same - 3)
        << "retrace " << chosen[i] << " against its neighbour";
  }
  expect_sound_matches(video, dir.file("a.wav"), r);
}

// The text screens before the first zoom: the device menu, then the greeting under it, each the
// console's bytes so far in the card's font, with the cursor blinking where the next byte goes.
TEST(Recording, TextScreensAreTheConsolesBytesInTheCardsFont) {
  DiskDir dir;
  const SimRun r =
      disktest::run_sim(dir.path(), {"--keys", "0.5:1", "--until", "3", "--video", "t.mp4", "--video-size",
                                     "640x480", kFullChroma, "444", kQuality, kNearLossless});
  ASSERT_EQ(r.status, 3) << r.err;
  const size_t menu_end = r.out.find("Sound Blaster\n");
  ASSERT_NE(menu_end, std::string::npos) << r.out;
  const std::string menu = r.out.substr(0, menu_end + 14);
  ASSERT_NE(r.out.find("Great sound card!"), std::string::npos) << r.out;
  struct Shot {
    uint64_t retrace;
    std::string console;
    std::string other;  // what the frame must not be mistaken for
  };
  const Shot shots[] = {{20, menu, r.out}, {28, menu, r.out}, {140, r.out, menu}, {150, r.out, menu}};
  std::vector<uint64_t> chosen;
  for (const Shot& s : shots) chosen.push_back(s.retrace);
  const auto frames = decode_frames(dir.file("t.mp4"), chosen, 640, 480);
  ASSERT_EQ(frames.size(), chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    const bool lit = pc::cursor_lit(chosen[i]);
    const double same = psnr(frames[i], text_frame(shots[i].console, lit, 640, 480));
    EXPECT_GE(same, 40) << "retrace " << chosen[i];
    EXPECT_LT(psnr(frames[i], text_frame(shots[i].console, !lit, 640, 480)), same - 3)
        << "retrace " << chosen[i] << ": the cursor's blink";
    EXPECT_LT(psnr(frames[i], text_frame(shots[i].other, lit, 640, 480)), same - 3)
        << "retrace " << chosen[i];
  }
}

// The whole disk, small: in time with the --wav capture from the first song point to the last,
// and ending with the closing text, shown for three seconds after the program's end.
TEST(Recording, WholeDiskStaysInSync) {
  DiskDir dir;
  const SimRun r = disktest::run_sim(dir.path(), {"--keys", "0.1:1", "--until", "3600", "--video", "disk.mp4",
                                                  "--video-size", "160x120", "--wav", "disk.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  const disktest::Event* exit = r.first("exit");
  ASSERT_NE(exit, nullptr);
  const double length_s = exit->t_ms / 1000 + 3;
  const auto v = probe(dir.file("disk.mp4"), "v:0"), a = probe(dir.file("disk.mp4"), "a:0");
  EXPECT_NEAR(number(v, "duration"), length_s, 1 / 70.086);
  EXPECT_NEAR(number(a, "start_time") + number(a, "duration"), length_s, 1 / 70.086);
  expect_sound_matches(dir.file("disk.mp4"), dir.file("disk.wav"), r);

  // The last frames: the closing text alone on the cleared screen.
  const std::string greeting = "Great sound card!\n";
  const size_t closing_at = r.out.find(greeting);
  ASSERT_NE(closing_at, std::string::npos) << r.out;
  const std::string closing = r.out.substr(closing_at + greeting.size());
  ASSERT_GT(closing.size(), 200u) << "the closing text";
  const uint64_t last = uint64_t(number(v, "nb_read_packets")) - 1;
  const auto frames = decode_frames(dir.file("disk.mp4"), {last - 100, last}, 160, 120);
  ASSERT_EQ(frames.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const uint64_t n = i ? last : last - 100;
    const double same = psnr(frames[i], text_frame(closing, pc::cursor_lit(n), 160, 120));
    EXPECT_GE(same, 30) << "frame " << n;
    EXPECT_LT(psnr(frames[i], text_frame(r.out.substr(0, closing_at), pc::cursor_lit(n), 160, 120)), same - 3)
        << "frame " << n << " against the greeting";
  }
}

// At 60 Hz, frame k shows the picture on the card at k/60 s: the last retrace begun by then.
TEST(Recording, SixtyHzTakesThePictureOnScreenAtEachSixtieth) {
  DiskDir dir;
  const SimRun r = disktest::run_sim(
      dir.path(), {"--keys", "0.1:1", "--until", "10.5", "--video", "b.mp4", "--video-size", "640x480",
                   "--video-fps", "60", kFullChroma, "444", kQuality, kNearLossless, "--frames",
                   frame_list(kZoomFirst, kZoomLast), "--out", "shots"});
  ASSERT_EQ(r.status, 3) << r.err;
  const auto v = probe(dir.file("b.mp4"), "v:0");
  EXPECT_EQ(v.at("r_frame_rate"), "60/1");
  EXPECT_EQ(number(v, "nb_read_packets"), 630);
  EXPECT_NEAR(number(v, "duration"), 10.5, 1 / 60.0);

  std::vector<uint64_t> chosen;
  for (uint64_t k = 524; k <= 612; k += 11) chosen.push_back(k);
  const auto frames = decode_frames(dir.file("b.mp4"), chosen, 640, 480);
  ASSERT_EQ(frames.size(), chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    const uint64_t n = pc::retraces_begun(chosen[i] * 1000000 / 60);
    ASSERT_GE(n, kZoomFirst);
    ASSERT_LT(n, kZoomLast);
    const double on_screen =
        psnr(frames[i], scaled(disktest::read_frame(disktest::frame_path(dir.file("shots"), n)), 640, 480));
    EXPECT_GE(on_screen, 40) << "frame " << chosen[i] << " against retrace " << n;
    for (const uint64_t other : {n - 1, n + 1})
      EXPECT_LT(psnr(frames[i],
                     scaled(disktest::read_frame(disktest::frame_path(dir.file("shots"), other)), 640, 480)),
                on_screen - 3)
          << "frame " << chosen[i] << " against retrace " << other;
  }
}

TEST(Recording, WebmHoldsVp9AndOpus) {
  DiskDir dir;
  const SimRun r = disktest::run_sim(
      dir.path(), {"--keys", "0.1:1", "--until", "2", "--video", "c.webm", "--video-size", "320x240"});
  ASSERT_EQ(r.status, 3) << r.err;
  const auto v = probe(dir.file("c.webm"), "v:0"), a = probe(dir.file("c.webm"), "a:0");
  EXPECT_EQ(v.at("codec_name"), "vp9");
  EXPECT_EQ(v.at("width") + "x" + v.at("height"), "320x240");
  EXPECT_EQ(v.at("pix_fmt"), "yuv420p");
  EXPECT_EQ(a.at("codec_name"), "opus");
  EXPECT_EQ(a.at("sample_rate"), "48000");
  EXPECT_EQ(number(v, "nb_read_packets"), double(pc::retraces_begun(2'000'000) + 1));
  // Matroska counts in milliseconds and Opus begins 6.5 ms early (its pre-skip): two frames
  EXPECT_NEAR(format_duration(dir.file("c.webm")), 2.0, 2 / 70.086);
}

// A GIF from --video-from on, through the panel's fade-in (the palette changing every frame): each
// frame is the capture of the retrace on screen, scaled nearest, colour for colour.
TEST(Recording, GifClipFromAChosenTimeKeepsTheCardsColours) {
  DiskDir dir;
  const SimRun r =
      disktest::run_sim(dir.path(), {"--keys", "0.1:1", "--until", "19.8", "--video-from", "18.8", "--video",
                                     "clip.gif", "--video-size", "640x480", "--video-fps", "20", "--frames",
                                     "1300-1400", "--out", "shots"});
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(number(probe(dir.file("clip.gif"), "v:0"), "nb_read_packets"), 20);
  const std::vector<uint64_t> chosen = {0, 7, 13, 19};
  const auto frames = decode_frames(dir.file("clip.gif"), chosen, 640, 480);
  ASSERT_EQ(frames.size(), chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    const uint64_t n = pc::retraces_begun(18'800'000 + chosen[i] * 50'000);
    const auto png = disktest::read_frame(disktest::frame_path(dir.file("shots"), n));
    ASSERT_FALSE(png.empty()) << "no capture of retrace " << n;
    size_t differing = 0;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) {
        const uint8_t* want =
            &png[(size_t((2 * y + 1) * 400 / 960) * 320 + size_t((2 * x + 1) * 320 / 1280)) * 3];
        differing += std::memcmp(want, &frames[i][(size_t(y) * 640 + size_t(x)) * 3], 3) != 0;
      }
    EXPECT_EQ(differing, 0u) << "frame " << chosen[i] << " against retrace " << n;
  }
}

// --- in segments ---------------------------------------------------------------------------------------

// ffprobe's packets of one stream, a line each: "pts,dts,size" in decoding order.
std::vector<std::string> packets(const std::string& file, const std::string& stream) {
  std::istringstream lines(capture({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                    "packet=pts,dts,size", "-of", "csv=p=0", file}));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// 11 s in three jobs: six segments of 140 frames (two seconds) from the run's length, joined at
// frames 140, 280, ... 700, the last inside the first zoom. The file holds the frames and the
// timestamps of the one-job recording, the same sound packet for packet, and at each join the
// pictures of the retraces on screen: none repeated, none missing.
TEST(Recording, SegmentsInParallelJoinIntoTheOneJobRecording) {
  DiskDir dir;
  const std::vector<std::string> common = {"--keys",  "0.1:1",     "--until", "11",     "--video-size",
                                           "640x480", kFullChroma, "444",     kQuality, kNearLossless};
  std::vector<std::string> one = common, three = common;
  one.insert(one.end(), {"--video", "one.mp4"});
  three.insert(three.end(), {"--video", "three.mp4", "--video-jobs", "3", "--frames", frame_list(699, 700),
                             "--out", "shots"});
  const SimRun r1 = disktest::run_sim(dir.path(), one);
  const SimRun r3 = disktest::run_sim(dir.path(), three);
  ASSERT_EQ(r1.status, 3) << r1.err;
  ASSERT_EQ(r3.status, 3) << r3.err;
  EXPECT_EQ(r3.err, "");
  EXPECT_EQ(r3.out, r1.out) << "the console once, from the recording's own process";
  const std::string a = dir.file("one.mp4"), b = dir.file("three.mp4");

  EXPECT_EQ(number(probe(b, "v:0"), "nb_read_packets"), double(pc::retraces_begun(11'000'000) + 1));
  const auto va = packets(a, "v:0"), vb = packets(b, "v:0");
  ASSERT_EQ(va.size(), vb.size());
  auto pts = [](const std::vector<std::string>& lines) {
    std::vector<long> out;
    for (const std::string& l : lines) out.push_back(std::atol(l.c_str()));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(pts(va), pts(vb)) << "the same frames at the same times";
  for (size_t i = 1; i < vb.size(); ++i) {
    const long before = std::atol(vb[i - 1].substr(vb[i - 1].find(',') + 1).c_str());
    const long now = std::atol(vb[i].substr(vb[i].find(',') + 1).c_str());
    ASSERT_LT(before, now) << "decoding times run backwards at packet " << i;
  }
  EXPECT_EQ(packets(a, "a:0"), packets(b, "a:0")) << "the sound is encoded in one piece, as by one job";

  const std::vector<uint64_t> joins = {139, 140, 279, 280, 699, 700};
  const auto fa = decode_frames(a, joins, 640, 480), fb = decode_frames(b, joins, 640, 480);
  ASSERT_EQ(fa.size(), joins.size());
  ASSERT_EQ(fb.size(), joins.size());
  for (size_t i = 0; i < joins.size(); ++i)
    EXPECT_GE(psnr(fb[i], fa[i]), 40) << "frame " << joins[i] << " against the one-job recording's";
  // In the zoom every retrace is a new picture: the join's two frames are its two retraces.
  const auto shot = [&](uint64_t n) {
    return scaled(disktest::read_frame(disktest::frame_path(dir.file("shots"), n)), 640, 480);
  };
  for (const size_t i : {size_t(4), size_t(5)}) {
    const double same = psnr(fb[i], shot(joins[i]));
    EXPECT_GE(same, 40) << "frame " << joins[i] << " against its retrace";
    EXPECT_LT(psnr(fb[i], shot(joins[i] == 699 ? 700 : 699)), same - 3)
        << "frame " << joins[i] << " shows its neighbour's retrace";
  }
}

// A segment's process that dies ends the run with the segment named; the file plays up to the
// segment before it, and no segment's file is left behind.
TEST(Recording, ASegmentThatFailsFailsTheRun) {
  DiskDir dir;
  setenv("QUILLMAR_SIM_SEGMENT_FAULT", "1", 1);
  const SimRun r = disktest::run_sim(dir.path(), {"--keys", "0.1:1", "--until", "11", "--video", "f.mp4",
                                                  "--video-size", "320x240", "--video-jobs", "3"});
  unsetenv("QUILLMAR_SIM_SEGMENT_FAULT");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("recording f.mp4 failed: the process recording the segment of frames 140 to 279 was "
                       "ended by signal 9"),
            std::string::npos)
      << r.err;
  int status = 0;
  capture({"ffmpeg", "-v", "quiet", "-i", dir.file("f.mp4"), "-f", "null", "-"}, &status);
  EXPECT_EQ(status, 0) << "ffmpeg cannot read the file cut short";
  EXPECT_EQ(number(probe(dir.file("f.mp4"), "v:0"), "nb_read_packets"), 140) << "the first segment's frames";
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".quillmar-sim", 0), 0u) << entry.path();
}

// --- what goes wrong
// ----------------------------------------------------------------------------------------

TEST(Recording, BadVideoArgumentsAreUsageErrorsBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--video", "no-such-folder/a.mp4"}, "the folder no-such-folder does not exist"},
      {{"--video", "a.avi"}, "no known container"},
      {{"--video", "."}, "no known container"},
      {{"--video", "a.mp4", "--video-size", "640x479"}, "must be even"},
      {{"--video", "a.mp4", "--video-size", "huge"}, "is not WIDTHxHEIGHT"},
      {{"--video", "a.mp4", "--video-fps", "0"}, "out of range"},
      {{"--video", "a.mp4", "--video-fps", "sixty"}, "is not a number of frames a second"},
      {{"--video", "a.mp4", "--video-fps", "7/9999999"}, "too fine a fraction"},
      {{"--video", "a.mp4", "--video-quality", "99"}, "is not a CRF"},
      {{"--video-size", "640x480"}, "--video-size needs --video FILE"},
      {{"--video", "a.mp4", "--video-jobs", "0"}, "is not a number of processes"},
      {{"--video", "a.webm", "--video-jobs", "2"}, "is encoded in one job"},
  };
  for (const Case& c : cases) {
    DiskDir dir;
    std::vector<std::string> args = {"--keys", "0.1:1", "--until", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const SimRun r = disktest::run_sim(dir.path(), args);
    EXPECT_EQ(r.status, 2) << c.says;
    const std::string first_line = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first_line.find(c.says), std::string::npos) << first_line;
    EXPECT_EQ(r.out, "") << "the run started: " << c.says;
    EXPECT_FALSE(fs::exists(dir.file("a.mp4")) || fs::exists(dir.file("a.avi"))) << c.says;
  }
}

// A 1 MB filesystem fills in the intro's first zoom: the run ends with the reason, and the file
// plays up to its last whole fragment.
TEST(Recording, FullDiskEndsTheRunAndLeavesAFileThatPlays) {
  DiskDir dir;
  const std::string small = dir.file("small");
  fs::create_directory(small);
  if (geteuid() != 0 || mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "needs root to mount a 1 MB tmpfs (" << std::strerror(errno) << ")";
  struct Unmount {
    std::string path;
    ~Unmount() { umount(path.c_str()); }
  } unmount{small};
  const SimRun r =
      disktest::run_sim(dir.path(), {"--keys", "0.1:1", "--until", "40", "--video", "small/d.mp4",
                                     "--video-size", "640x480", "--video-quality", "10"});
  EXPECT_EQ(r.status, 4) << "a capture not written in full";
  EXPECT_NE(r.err.find("writing small/d.mp4 failed: No space left on device"), std::string::npos) << r.err;
  const disktest::Event* exit = r.first("exit");
  ASSERT_NE(exit, nullptr);
  EXPECT_LT(exit->t_ms, 40000) << "the run went on after the disk was full";
  int status = 0;
  capture({"ffmpeg", "-v", "quiet", "-i", small + "/d.mp4", "-f", "null", "-"}, &status);
  EXPECT_EQ(status, 0) << "ffmpeg cannot read the file cut short";
  // a fragment at each key frame, two seconds apart at most
  const double frames = number(probe(small + "/d.mp4", "v:0"), "nb_read_packets");
  EXPECT_GE(frames, double(exit->retrace) - 2 * 70.086) << "more than the last fragment was lost";
  EXPECT_GT(frames, double(kZoomFirst)) << "the zoom's first pictures are lost";
}

// On a terminal, a progress line with the share of the whole run.
TEST(Recording, ProgressLineOnATerminal) {
  DiskDir dir;
  const std::string command =
      "cd " + dir.path() + " && " + QUILL_DISK_DIR +
      "/quillmar-sim --keys 0.1:1 --until 12 --video p.mp4 --video-size 160x120 >/dev/null";
  int status = 0;
  const std::string tty = capture({"script", "-qec", command, "/dev/null"}, &status);
  EXPECT_EQ(status, 3) << tty;
  EXPECT_NE(tty.find("quillmar-sim: recording 842 frames, 12.0 s (100 %)"), std::string::npos) << tty;
}

}  // namespace
