// quillmar-lengths: each info panel tells how long its song plays, measured on the built module.
//   quillmar-lengths TEXTS SOURCES MODULE0.xm .. MODULE5.xm
// reads TEXTS/info<k>.txt and writes SOURCES/info<k>.txt with its line "LENGTH:" (alone on the
// line, spaces around it allowed) replaced by the length of MODULE<k> in words, centred on the
// panel's 38 columns: "LENGTH: THREE MINUTES FORTY-TWO." The small font has no digits. The
// length is the time libmikmod plays the module, from its start to the end of its order list, as
// the disk plays it before it moves on to the next song, to the nearest second. A text without
// the line is copied as it stands.
#include <mikmod.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mikmod_alone/mikmod_alone.h"

namespace {

constexpr int kRate = 44100;
constexpr size_t kColumns = 38;
constexpr const char* kMarker = "LENGTH:";

int fail(const std::string& why) {
  std::fprintf(stderr, "quillmar-lengths: %s\n", why.c_str());
  return 1;
}

// As the disk's cards mix; the music volume is libmikmod's own default.
bool open_library() {
  return mikmod_alone::open({.rate = kRate,
                             .mode = DMODE_SOFT_MUSIC | DMODE_INTERP | DMODE_STEREO | DMODE_16BITS,
                             .reverb = 0,
                             .music_volume = 128});
}

// Seconds from the start until the player leaves the last order entry; -1 if it does not load
// or plays on past an hour.
double play_length(const std::string& path) {
  MODULE* m = mikmod_alone::play_once(Player_Load(path.c_str(), 64, 0));
  if (!m) return -1;
  constexpr size_t kChunk = 441;  // 10 ms
  std::vector<SBYTE> buf(kChunk * 4);
  size_t frames = 0;
  const size_t limit = size_t(kRate) * 3600;
  while (Player_Active() && frames < limit) {
    VC_WriteBytes(buf.data(), ULONG(buf.size()));
    frames += kChunk;
  }
  const bool ended = !Player_Active();
  mikmod_alone::stop_and_free(m);
  return ended ? double(frames) / kRate : -1;
}

std::string number_words(int n) {  // 0..99
  static const char* const kOnes[] = {"ZERO",    "ONE",     "TWO",       "THREE",    "FOUR",
                                      "FIVE",    "SIX",     "SEVEN",     "EIGHT",    "NINE",
                                      "TEN",     "ELEVEN",  "TWELVE",    "THIRTEEN", "FOURTEEN",
                                      "FIFTEEN", "SIXTEEN", "SEVENTEEN", "EIGHTEEN", "NINETEEN"};
  static const char* const kTens[] = {"",      "",      "TWENTY",  "THIRTY", "FORTY",
                                      "FIFTY", "SIXTY", "SEVENTY", "EIGHTY", "NINETY"};
  if (n < 20) return kOnes[n];
  return std::string(kTens[n / 10]) + (n % 10 ? std::string("-") + kOnes[n % 10] : "");
}

// "LENGTH: THREE MINUTES FORTY-TWO.", or without its label where that would not fit.
std::string length_line(double seconds) {
  const int total = int(seconds + 0.5);
  const int minutes = total / 60, rest = total % 60;
  std::string words;
  if (minutes > 0) words = number_words(minutes % 100) + (minutes == 1 ? " MINUTE" : " MINUTES");
  if (rest > 0 || minutes == 0)
    words += (words.empty() ? "" : " ") + number_words(rest) +
             (minutes == 0 ? (rest == 1 ? " SECOND" : " SECONDS") : "");
  std::string line = std::string(kMarker) + " " + words + ".";
  if (line.size() > kColumns) line = words + ".";
  return std::string((kColumns - std::min(line.size(), kColumns)) / 2, ' ') + line;
}

std::string trimmed(const std::string& s) {
  const size_t from = s.find_first_not_of(" \t\r");
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: quillmar-lengths TEXTS SOURCES MODULE0.xm [MODULE1.xm ...]\n");
    return 2;
  }
  const std::string texts = argv[1], sources = argv[2];
  if (!open_library()) return fail(std::string("libmikmod: ") + MikMod_strerror(MikMod_errno));
  for (int k = 0; k + 3 < argc; ++k) {
    const std::string module = argv[k + 3];
    const std::string in_path = texts + "/info" + std::to_string(k) + ".txt";
    const std::string out_path = sources + "/info" + std::to_string(k) + ".txt";
    std::ifstream in(in_path, std::ios::binary);
    if (!in) return fail(in_path + ": cannot open the info text");
    std::stringstream text;
    text << in.rdbuf();
    std::string out, line;
    bool replaced = false;
    while (std::getline(text, line)) {
      if (trimmed(line) == kMarker) {
        const double seconds = play_length(module);
        if (seconds < 0) return fail(module + ": libmikmod cannot play the module to its end");
        line = length_line(seconds);
        replaced = true;
      }
      out += line + "\n";
    }
    if (!replaced && text.str() != out) out = text.str();  // keep a text without the line byte for byte
    std::ofstream o(out_path, std::ios::binary | std::ios::trunc);
    o << out;
    if (!o.flush()) return fail(out_path + ": cannot write the info text");
  }
  MikMod_Exit();
  return 0;
}
