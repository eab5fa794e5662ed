// The key script, the frame list and quillmar-sim's command line.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/sim/sim_host.h"

namespace sim {
namespace {

// The parsers report bad input by this exception; parse_command_line() turns it into its error
// text.
[[noreturn]] void fail(const std::string& why) { throw std::invalid_argument(why); }

// Takes off spaces only, not tabs; a string of nothing but spaces comes back empty.
std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') ++a;
  while (b > a && s[b - 1] == ' ') --b;
  return s.substr(a, b - a);
}

// A whole decimal number, digits only, at most 19 of them.
bool parse_count(const std::string& s, uint64_t& out) {
  // Eighteen digits stay below 10^18, so the sum can't overflow 64 bits. `out` is untouched on
  // failure.
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  out = v;
  return true;
}

// PC set-1 make codes of the main block of a US keyboard; a shifted character has the code of
// its key.
uint8_t make_code_of(char c) {
  static const char* const rows[] = {
      "1234567890-=",  // 02h..0Dh
      "qwertyuiop[]",  // 10h..1Bh
      "asdfghjkl;'`",  // 1Eh..29h
      "\\zxcvbnm,./",  // 2Bh..35h
  };
  // Each string lines up with the one in `rows`, position for position, because both take their
  // code from first[r].
  static const char* const shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
  static const uint8_t first[] = {0x02, 0x10, 0x1E, 0x2B};
  if (c == ' ') return 0x39;
  for (int r = 0; r < 4; ++r) {
    // The offset in the row is added to the row's first code: 'd' is at offset 2 of the third row,
    // 1Eh + 2 = 20h, and 'D' gives the same. The test of `c` is needed because strchr() also finds
    // the terminating zero.
    if (const char* p = std::strchr(rows[r], c); p && c) return uint8_t(first[r] + (p - rows[r]));
    if (const char* p = std::strchr(shifted[r], c); p && c) return uint8_t(first[r] + (p - shifted[r]));
  }
  return 0;
}

// One key as the program can see it in two ways: as bytes read from the console and as make and
// break codes from the keyboard port.
struct NamedKey {
  const char* name;
  int byte0, byte1;  // console bytes, -1 for none
  uint8_t make;
  bool press, release;  // whether the make and the break codes are sent
};
// An arrow gives the console two bytes, 0 and then its scan code. esc-down and esc-up give it none
// and send half a keystroke each, so that a script can hold Esc for as long as it likes.
constexpr NamedKey kNamedKeys[] = {
    {"enter", 13, -1, 0x1C, true, true},   {"space", 32, -1, 0x39, true, true},
    {"up", 0, 0x48, 0x48, true, true},     {"down", 0, 0x50, 0x50, true, true},
    {"left", 0, 0x4B, 0x4B, true, true},   {"right", 0, 0x4D, 0x4D, true, true},
    {"esc", 27, -1, 0x01, true, true},     {"esc-down", -1, -1, 0x01, true, false},
    {"esc-up", -1, -1, 0x01, false, true},
};

}  // namespace

// Works in whole microseconds without floating point, so times are exact. ".5" is accepted, while
// "5.", "." and a sign are refused.
uint64_t parse_seconds_us(const std::string& text) {
  const std::string s = trimmed(text);
  const size_t dot = s.find('.');
  const std::string whole = s.substr(0, dot);
  const std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  uint64_t w = 0, f = 0;
  if (whole.empty() && frac.empty()) fail("'" + text + "' is not a time in seconds");
  if ((!whole.empty() && !parse_count(whole, w)) || (!frac.empty() && !parse_count(frac, f)) ||
      (dot != std::string::npos && frac.empty()))
    fail("'" + text + "' is not a time in seconds");
  if (frac.size() > 6) fail("'" + text + "' has more than six decimals");
  // parse_count() lets through values near 10^18, which would overflow when multiplied by 10^6;
  // this limit keeps the result near 10^15.
  if (w > 1000000000ull) fail("'" + text + "' is too long a time");
  // Scales the decimals to six places: in "1.5", f goes from 5 to 500000, and the result is
  // 1500000.
  for (size_t i = frac.size(); i < 6; ++i) f *= 10;
  return w * 1000000ull + f;
}

// Reads TIME:KEY items into presses, sorts them by time and splits them into two streams, console
// bytes and keyboard codes. An empty script gives two empty streams.
KeyScript parse_key_script(const std::string& script) {
  struct Press {
    uint64_t t;
    size_t order;
    int byte0, byte1;
    uint8_t make;
    bool press, release;
  };
  std::vector<Press> presses;
  size_t p = 0;
  while (p < script.size()) {
    const size_t colon = script.find(':', p);
    const size_t comma = script.find(',', p);
    // No colon before the next comma means the item has no key. npos is the largest value, so a
    // missing comma passes the comparison.
    if (colon == std::string::npos || comma < colon)
      fail("key item '" + script.substr(p, comma == std::string::npos ? std::string::npos : comma - p) +
           "' is not TIME:KEY");
    const std::string time_text = script.substr(p, colon - p);
    uint64_t t = 0;
    try {
      t = parse_seconds_us(time_text);
    } catch (const std::invalid_argument& e) {
      fail(std::string("key time: ") + e.what());
    }
    // The key runs to the next comma; a comma right after the colon is the comma key itself.
    size_t end = script.find(',', colon + 1);
    // In "1:,,2:a" the first comma is the key and the second ends the item. With "1:,2:a" the key
    // would be ",2:a", which is refused as unknown.
    if (end == colon + 1) end = script.find(',', colon + 2);
    if (end == std::string::npos) end = script.size();
    const std::string key = script.substr(colon + 1, end - colon - 1);
    Press k{t, presses.size(), -1, -1, 0, true, true};
    // The key isn't trimmed, unlike the time: "1: " presses space, but "1: a" is an unknown key.
    if (key.size() == 1) {
      const char c = key[0];
      // Refuses bytes from 80h up whether char is signed or not: they are either negative or above
      // 7Eh.
      if (c < 0x20 || c > 0x7E) fail("key '" + key + "' is not a printable character");
      k.byte0 = uint8_t(c);
      k.make = make_code_of(c);
    } else {
      const NamedKey* named = nullptr;
      for (const NamedKey& n : kNamedKeys)
        if (key == n.name) named = &n;
      if (!named)
        fail("unknown key '" + key +
             "' (a printable character, or enter, space, up, down, left, right, esc, esc-down, esc-up)");
      k.byte0 = named->byte0;
      k.byte1 = named->byte1;
      k.make = named->make;
      k.press = named->press;
      k.release = named->release;
    }
    presses.push_back(k);
    p = end;
    if (p < script.size()) {  // at the comma
      ++p;
      // Without this check the loop would just end and accept the trailing comma.
      if (p == script.size()) fail("the key script ends with a comma");
    }
  }
  // Stable, so that keys given for the same time keep their order in the script.
  std::stable_sort(presses.begin(), presses.end(), [](const Press& a, const Press& b) { return a.t < b.t; });
  KeyScript out;
  for (const Press& k : presses) {
    // The bytes go out in the order of the sorted presses, so this stream needs no sort of its
    // own.
    if (k.byte0 >= 0) out.bytes.push_back({k.t, uint8_t(k.byte0)});
    if (k.byte1 >= 0) out.bytes.push_back({k.t, uint8_t(k.byte1)});
    if (k.press) out.codes.push_back({k.t, k.make});
    // The break code is the make code with the top bit set, 1Eh becoming 9Eh. It follows the press
    // by kKeyHoldUs, but a release without a press, esc-up, comes at the time given.
    if (k.release) out.codes.push_back({k.press ? k.t + kKeyHoldUs : k.t, uint8_t(k.make | 0x80)});
  }
  // Sorted again because a held key's break code can fall after the make code of the next key.
  std::stable_sort(out.codes.begin(), out.codes.end(),
                   [](const ScriptedCode& a, const ScriptedCode& b) { return a.time_us < b.time_us; });
  return out;
}

bool FrameList::contains(uint64_t n) const {
  for (const FrameRange& r : ranges)
    if (n >= r.first && n <= r.last && (n - r.first) % r.step == 0) return true;
  return false;
}

// Ranges are kept as written, in order and with overlaps. Spaces around an item are dropped, but
// not those inside it, so "3 - 9" is refused; an empty item, as a trailing comma leaves, is
// refused too.
FrameList parse_frame_list(const std::string& list) {
  FrameList out;
  if (trimmed(list).empty()) fail("the frame list is empty");
  size_t p = 0;
  while (true) {
    const size_t comma = list.find(',', p);
    const std::string item =
        trimmed(list.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
    FrameRange r;
    const size_t dash = item.find('-');
    const size_t slash = item.find('/');
    bool ok = true;
    if (dash == std::string::npos) {
      // A step needs a range, so "5/2" fails here.
      ok = slash == std::string::npos && parse_count(item, r.first);
      r.last = r.first;
    } else {
      // For "3-9/2" the parts are 3, 9 and 2. With the slash before the dash, as in "3/2-9", the
      // first part holds the slash and fails, so the length slash - dash - 1, which would wrap, is
      // never worked out.
      ok = parse_count(item.substr(0, dash), r.first) &&
           parse_count(
               item.substr(dash + 1, slash == std::string::npos ? std::string::npos : slash - dash - 1),
               r.last) &&
           (slash == std::string::npos || parse_count(item.substr(slash + 1), r.step));
    }
    if (!ok) fail("frame item '" + item + "' is not N, A-B or A-B/K");
    if (r.first == 0) fail("frame item '" + item + "': retraces count from 1");
    if (r.last < r.first) fail("frame item '" + item + "': the range runs backwards");
    if (r.step == 0) fail("frame item '" + item + "': the step must be at least 1");
    out.ranges.push_back(r);
    if (comma == std::string::npos) break;
    p = comma + 1;
  }
  return out;
}

// Written by hand beside parse_command_line(): a change to an option there, its default or its
// form has to be made here as well.
const char* const kUsage =
    "usage: quillmar-sim [--keys TIME:KEY,...] [--until SECONDS] [--frames LIST --out DIR]\n"
    "                    [--wav FILE] [--log FILE] [--no-card]\n"
    "                    [--video FILE [--video-size WxH] [--video-fps RATE] [--video-quality CRF]\n"
    "                     [--video-chroma 420|444] [--video-from SECONDS] [--video-jobs N]]\n"
    "  --keys    key presses at virtual times in seconds; KEY is a printable character or one of\n"
    "            enter, space, up, down, left, right, esc, esc-down, esc-up\n"
    "  --until   end the run at this virtual time (exit status 3)\n"
    "  --frames  retraces to capture (1 = the first): N, A-B or A-B/K, comma-separated\n"
    "  --out     folder of the captures, frame-NNNNNN.png\n"
    "  --wav     the sound the card played, 16-bit stereo\n"
    "  --log     the event log, one JSON object a line\n"
    "  --no-card no sound card is present\n"
    "  --video   the pictures and the sound as one video: .mp4 (H.264, AAC), .mkv (the same),\n"
    "            .webm (VP9, Opus), or .webp and .gif (animated pictures, no sound)\n"
    "  --video-size     the frame, default 1280x960; the picture is shown 4:3 in it\n"
    "  --video-fps      frames a second, default the card's own 70.086; 60 takes for each 1/60 s\n"
    "                   the picture a 60 Hz screen would show\n"
    "  --video-quality  the encoder's CRF (H.264 default 18, VP9 default 24; lower is better)\n"
    "  --video-chroma   444 keeps colour at every pixel (fewer players take it); default 420\n"
    "  --video-from     the video begins at this virtual time (default 0)\n"
    "  --video-jobs     encode the picture in N segments at once, each in a process of its own\n"
    "                   (.mp4 and .mkv; default 1, which keeps the file as one encoder makes it)\n"
    "  --version the program's version\n"
    "The disk's files are read from the first of: the current folder, the program's own folder,\n"
    "../share/quillmar beside the program's folder. Standard output is what the program wrote to\n"
    "its console, in code page 437 (pipe it through `iconv -f CP437` to read the closing text).\n"
    "Exit status:\n"
    "  0  the disk ended (Esc, the last song's end, Esc at the device menu)\n"
    "  1  the program stopped on a fault it told on its console (Sound Driver Error, a disk file\n"
    "     missing or broken) or on standard error\n"
    "  2  the command line, or a capture's file or folder, is unusable; nothing ran\n"
    "  3  the run was over: --until, or a wait for a key the script never sends\n"
    "  4  a capture (--wav, --log, --frames, --video) or standard output was not written in full\n";

// Checks each value as it comes and the rules between options at the end, so their order doesn't
// matter. When an option is repeated the later value replaces the earlier. On failure `o` may be
// partly filled and `error` has the reason.
bool parse_command_line(int argc, char** argv, Options& o, std::string& error) {
  o = Options{};
  bool frames_given = false;
  std::string video_only;  // a --video-... option given, which needs --video
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      std::string value;
      bool has_value = false;
      // Splits "--name=value" at the first '=', so the value may hold more of them.
      if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_value = true;
      }
      // Handled before the options with values, as it must not take the next argument for its own.
      if (arg == "--no-card") {
        if (has_value) fail("--no-card takes no value");
        o.no_card = true;
        continue;
      }
      // An option has to be in this table to reach the branches below. The last ones have no test
      // of their own: a name added here without a branch would be read as --video-chroma if it
      // starts with --video-, and otherwise as --log.
      static const char* const valued[] = {"--keys",      "--until",         "--frames",       "--out",
                                           "--wav",       "--log",           "--video",        "--video-size",
                                           "--video-fps", "--video-quality", "--video-chroma", "--video-from",
                                           "--video-jobs"};
      if (std::find_if(std::begin(valued), std::end(valued), [&](const char* v) { return arg == v; }) ==
          std::end(valued))
        fail((arg.rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") + arg +
             "' (see --help)");
      if (!has_value) {
        if (i + 1 >= argc) fail(arg + " needs a value");
        // The next argument is taken whatever it looks like, even if it starts with "--".
        value = argv[++i];
      }
      if (arg == "--keys") {
        // Parsed only to find mistakes before the run starts; the options keep the text, not the
        // result. --frames does the same.
        parse_key_script(value);
        o.keys = value;
      } else if (arg == "--until") {
        o.until_s = double(parse_seconds_us(value)) / 1e6;
      } else if (arg == "--frames") {
        parse_frame_list(value);
        o.frames = value;
        frames_given = true;
      } else if (arg == "--out") {
        if (value.empty()) fail("--out needs a folder");
        o.out_dir = value;
      } else if (arg == "--video") {
        check_video_path(value);
        o.video.path = value;
      } else if (arg.rfind("--video-", 0) == 0) {
        // Remembered for the check after the loop, since --video may come later on the line; the
        // message names the last such option.
        video_only = arg;
        if (arg == "--video-size")
          parse_video_size(value, o.video);
        else if (arg == "--video-fps")
          parse_video_fps(value, o.video);
        else if (arg == "--video-quality")
          parse_video_quality(value, o.video);
        else if (arg == "--video-from")
          o.video.from_us = parse_seconds_us(value);
        else if (arg == "--video-jobs")
          parse_video_jobs(value, o.video);
        else
          parse_video_chroma(value, o.video);
      } else if (arg == "--wav") {
        if (value.empty()) fail("--wav needs a file name");
        o.wav_path = value;
      } else {
        if (value.empty()) fail("--log needs a file name");
        o.log_path = value;
      }
    }
    if (frames_given && o.out_dir.empty()) fail("--frames needs --out DIR");
    if (!video_only.empty() && o.video.path.empty()) fail(video_only + " needs --video FILE");
    if (o.video.jobs > 1 && !video_jobs_apply(o.video.path))
      fail("--video-jobs: " + o.video.path + " is encoded in one job (more apply to .mp4 and .mkv)");
    // A negative until_s means no end was set, which no parsed time can be. Equal times are
    // refused too, as --video-from 5 with --until 5 would leave nothing to record.
    if (o.until_s >= 0 && o.video.from_us > 0 && double(o.video.from_us) >= o.until_s * 1e6)
      fail("--video-from must come before --until");
  } catch (const std::invalid_argument& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace sim
