// Every info panel of the built disk tells how long its song plays: the panel's text in the
// packed resource file names, in words, the length of its module as libmikmod plays it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "players.h"
#include "resources/resources.h"

namespace {

// The small font's character map: glyph code n is the n-th character.
constexpr char kSmallFont[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ .,:-'!&";

std::string info_text(const std::vector<char>& dat, int song) {
  size_t at = 0;
  for (int b = 0; b < 10 + song; ++b)
    at += resources::kBlocks[b].length;  // the info texts follow the small font
  std::string text;
  for (uint32_t i = 0; i < resources::kInfoTextBytes && at + i < dat.size(); ++i) {
    const unsigned code = uint8_t(dat[at + i]);
    text += code < sizeof kSmallFont - 1 ? kSmallFont[code] : '?';
    if (i % 38 == 37) text += '\n';
  }
  return text;
}

// "THREE MINUTES FORTY-TWO" and the like: seconds, or -1 when the words are not a length.
double length_in_words(const std::string& words) {
  static const std::map<std::string, int> kNumbers = {
      {"ZERO", 0},     {"ONE", 1},      {"TWO", 2},        {"THREE", 3},     {"FOUR", 4},
      {"FIVE", 5},     {"SIX", 6},      {"SEVEN", 7},      {"EIGHT", 8},     {"NINE", 9},
      {"TEN", 10},     {"ELEVEN", 11},  {"TWELVE", 12},    {"THIRTEEN", 13}, {"FOURTEEN", 14},
      {"FIFTEEN", 15}, {"SIXTEEN", 16}, {"SEVENTEEN", 17}, {"EIGHTEEN", 18}, {"NINETEEN", 19},
      {"TWENTY", 20},  {"THIRTY", 30},  {"FORTY", 40},     {"FIFTY", 50}};
  std::istringstream in(words);
  std::string word;
  double seconds = 0;
  int number = -1;
  while (in >> word) {
    if (word == "MINUTE" || word == "MINUTES" || word == "SECOND" || word == "SECONDS") {
      if (number < 0) return -1;
      seconds += number * (word[0] == 'M' ? 60 : 1);
      number = -1;
      continue;
    }
    int value = 0;
    std::istringstream parts(word);
    for (std::string part; std::getline(parts, part, '-');) {
      const auto it = kNumbers.find(part);
      if (it == kNumbers.end()) return -1;
      value += it->second;
    }
    if (number >= 0) return -1;
    number = value;
  }
  return number >= 0 ? seconds + number : seconds;  // the seconds may go without their word
}

TEST(InfoPanels, TellTheLengthOfTheirSongAsLibmikmodPlaysIt) {
  const std::string disk = QUILL_DISK_DIR;
  const std::vector<char> dat = songs::read_bytes(disk + "/quillmar.dat");
  ASSERT_EQ(dat.size(), resources::kFileBytes) << disk << "/quillmar.dat";
  const char* const kModules[6] = {"youreyes", "eastern", "onthengt", "weeping", "shadows", "images"};
  for (int song = 0; song < 6; ++song) {
    const std::string text = info_text(dat, song);
    SCOPED_TRACE(text);
    const size_t label = text.find("LENGTH: ");
    ASSERT_NE(label, std::string::npos);
    const size_t stop = text.find('.', label);
    ASSERT_NE(stop, std::string::npos);
    EXPECT_EQ(text.find('\n', label), text.find('\n', stop)) << "the length keeps to one line";
    const double told = length_in_words(text.substr(label + 8, stop - label - 8));
    const songs::MikmodRun run = songs::play_mikmod(disk + "/" + kModules[song] + ".xm");
    ASSERT_TRUE(run.loaded) << run.error;
    EXPECT_LE(std::abs(told - run.seconds), 1.0) << kModules[song] << " plays " << run.seconds << " s";
  }
}

}  // namespace
