// The seven built modules as the listener gets them: every player opens them the same way and
// plays them for the same time; libmikmod's mix, as the disk plays it, stays below -1 dBFS with
// no long silence, the six songs within 3 dB of each other; the intro reaches its song points in
// time for the pictures. Each channel alone plays in libmikmod as in libopenmpt: notes on time,
// held chords at their level and on their side, silence where the notation is empty, no clicks
// of its own; its quiet passages no hazier than at full rate. The disk's data fits in 8 MB.
#include <gtest/gtest.h>

#include <cmath>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "analysis.h"
#include "haze.h"
#include "loudness.h"
#include "players.h"
#include "songc/song.h"

namespace {

const char* kModules[] = {"quillmar", "youreyes", "eastern", "onthengt", "weeping", "shadows", "images"};

struct Played {
  songs::MikmodRun mikmod;
  songs::PlayerInfo openmpt, xmp;
  songc::SongTiming timing;  // from the source
  double longest_row_seconds = 0;
};

const Played& played(const std::string& name) {
  static std::map<std::string, Played> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Played p;
  const std::string path = std::string(QUILL_DISK_DIR) + "/" + name + ".xm";
  p.mikmod = songs::play_mikmod(path);
  p.openmpt = songs::probe_openmpt(path);
  p.xmp = songs::probe_xmp(path);
  const std::string src = std::string(QUILL_SOURCE_DIR) + "/assets/songs/" + name + ".song";
  std::ifstream in(src);
  std::stringstream ss;
  ss << in.rdbuf();
  const songc::Song song = songc::parse_song(ss.str(), src);
  xm::Module m;
  m.channels = uint16_t(song.channels.size() + song.channels.size() % 2);
  m.speed = uint16_t(song.speed), m.tempo = uint16_t(song.tempo);
  m.patterns = songc::song_timeline(song);
  for (size_t i = 0; i < m.patterns.size(); ++i) m.orders.push_back(uint8_t(i));
  p.timing = songc::song_timing(m);
  for (size_t i = 1; i < p.mikmod.rows.size(); ++i)
    p.longest_row_seconds =
        std::max(p.longest_row_seconds, p.mikmod.rows[i].second - p.mikmod.rows[i - 1].second);
  return cache[name] = std::move(p);
}

TEST(Modules, ThreePlayersOpenThemAlikeAndPlayThemForTheSameTime) {
  for (const char* name : kModules) {
    SCOPED_TRACE(name);
    const Played& p = played(name);
    ASSERT_TRUE(p.mikmod.loaded) << p.mikmod.error;
    ASSERT_TRUE(p.openmpt.loaded);
    ASSERT_TRUE(p.xmp.loaded);
    EXPECT_EQ(p.openmpt.messages, 0) << p.openmpt.log;
    EXPECT_EQ(p.mikmod.channels, p.openmpt.channels);
    EXPECT_EQ(p.xmp.channels, p.openmpt.channels);
    EXPECT_GE(p.openmpt.channels, 8);
    EXPECT_LE(p.openmpt.channels, 12);
    EXPECT_EQ(p.mikmod.positions, int(p.timing.entry_start_seconds.size()));
    EXPECT_EQ(p.openmpt.orders, p.mikmod.positions);
    EXPECT_EQ(p.xmp.orders, p.mikmod.positions);
    const double row = p.longest_row_seconds;
    EXPECT_GT(row, 0);
    EXPECT_NEAR(p.mikmod.seconds, p.timing.total_seconds, row);
    EXPECT_NEAR(p.openmpt.seconds, p.timing.total_seconds, row);
    EXPECT_NEAR(p.xmp.seconds, p.timing.total_seconds, row);
    // libmikmod reached the end of the order list by itself: every song ends
    ASSERT_FALSE(p.mikmod.rows.empty());
    EXPECT_EQ(p.mikmod.rows.back().first.first, p.mikmod.positions - 1);
  }
}

TEST(Modules, SongsLastThreeAndAHalfToFourAndAHalfMinutes) {
  for (size_t i = 1; i < std::size(kModules); ++i) {
    SCOPED_TRACE(kModules[i]);
    const Played& p = played(kModules[i]);
    EXPECT_GE(p.mikmod.seconds, 210);
    EXPECT_LE(p.mikmod.seconds, 270);
  }
}

TEST(Modules, LevelsAsTheDiskMixesThem) {
  double loudest = -200, quietest = 0;
  for (size_t i = 0; i < std::size(kModules); ++i) {
    SCOPED_TRACE(kModules[i]);
    const songs::Levels l = songs::measure(played(kModules[i]).mikmod.stereo);
    EXPECT_LE(l.peak_dbfs, -1.0);
    EXPECT_LE(l.longest_silence_seconds, 2.0);
    EXPECT_GT(l.rms_db, -30);
    if (i > 0) loudest = std::max(loudest, l.rms_db), quietest = std::min(quietest, l.rms_db);
  }
  EXPECT_LE(loudest - quietest, 3.0) << "the six songs are not equally loud";
}

// Loudness as a meter reads it (K-weighted, gated), true peak from a 4x oversampled copy: every
// module as loud as tracker songs people made, the six songs within a unit of each other.
TEST(Modules, LoudAsTrackerSongsWithRoomBelowFullScale) {
  double loudest = -200, quietest = 0;
  for (size_t i = 0; i < std::size(kModules); ++i) {
    SCOPED_TRACE(kModules[i]);
    const std::vector<int16_t>& mix = played(kModules[i]).mikmod.stereo;
    const double lufs = songs::integrated_lufs(mix);
    EXPECT_GE(lufs, -16.0);
    EXPECT_LE(lufs, -14.0);
    EXPECT_LE(songs::true_peak_dbtp(mix), -1.0);
    if (i > 0) loudest = std::max(loudest, lufs), quietest = std::min(quietest, lufs);
  }
  EXPECT_LE(loudest - quietest, 1.0) << "the six songs are not equally loud";
}

// Each menu song rises once, late: its late section (a last chorus, a key change, a solo) stands
// 2 to 3 LU above the choruses before it, as the disk plays it.
TEST(Modules, EachSongsLateSectionStandsAboveItsChoruses) {
  for (size_t i = 1; i < std::size(kModules); ++i) {
    SCOPED_TRACE(kModules[i]);
    const std::string path = std::string(QUILL_DISK_DIR) + "/" + kModules[i] + ".xm";
    const songs::LateSection* late = songs::late_section_of(path);
    ASSERT_NE(late, nullptr);
    const std::vector<std::string> sections =
        songs::entry_sections_of(std::string(QUILL_SOURCE_DIR) + "/assets/songs/" + kModules[i] + ".song");
    const songs::Render r = songs::render_mikmod(songs::read_bytes(path));
    const songs::Height h =
        songs::late_height(r.stereo, sections, songs::entry_starts_of(r, sections.size()), *late);
    EXPECT_GE(h.lu, 2.0) << "the late section at " << h.from << " s";
    EXPECT_LE(h.lu, 3.0) << "the late section at " << h.from << " s";
  }
  EXPECT_EQ(songs::late_section_of(std::string(QUILL_DISK_DIR) + "/quillmar.xm"), nullptr);
}

// The height on a made-up song of steady noise: two choruses at -20 and -26 dBFS (their mean in
// LUFS, not in power), a quieter verse between that does not count, the late section (the last
// run of its entries, not an earlier one) 6 dB over the louder chorus.
TEST(Modules, LateSectionHeightIsOverTheMeanOfTheChorusesBeforeIt) {
  const double seconds = 4;
  const std::vector<std::pair<std::string, double>> entries = {{"chorus", -20}, {"top", -40}, {"verse", -30},
                                                               {"chorus", -26}, {"top", -14}, {"end", -50}};
  std::vector<int16_t> stereo;
  std::vector<std::string> sections;
  std::vector<double> starts;
  uint32_t seed = 1;
  for (const auto& [name, dbfs] : entries) {
    sections.push_back(name), starts.push_back(double(stereo.size() / 2) / 44100);
    const double amplitude = 32768 * std::pow(10, dbfs / 20) * std::sqrt(3.0);  // uniform noise of that RMS
    for (size_t f = 0; f < size_t(seconds * 44100); ++f) {
      seed = seed * 1664525u + 1013904223u;
      const auto v =
          static_cast<int16_t>(std::lround(amplitude * (double(seed >> 8) / double(1u << 24) * 2 - 1)));
      stereo.push_back(v), stereo.push_back(v);
    }
  }
  const songs::Height h = songs::late_height(stereo, sections, starts, {{"top"}, {"chorus"}});
  EXPECT_EQ(h.choruses, 2);
  EXPECT_NEAR(h.from, 4 * seconds, 0.01);
  EXPECT_NEAR(h.to, 5 * seconds, 0.01);
  EXPECT_NEAR(h.lu, 9.0, 0.3);             // -14 over the mean of -20 and -26
  EXPECT_NEAR(h.short_term_lu, 6.0, 0.3);  // the loudest 3 s: -14 over -20
  EXPECT_THROW(songs::late_height(stereo, sections, starts, {{"bridge"}, {"chorus"}}), std::runtime_error);
  EXPECT_THROW(songs::late_height(stereo, sections, starts, {{"top"}, {"solo"}}), std::runtime_error);
}

TEST(Intro, SongPointsComeInTimeForThePictures) {
  const Played& p = played("quillmar");
  std::map<std::pair<int, int>, double> first;
  for (const auto& [point, t] : p.mikmod.rows) first.emplace(point, t);
  ASSERT_TRUE(first.count({1, 0}) && first.count({1, 31}) && first.count({2, 0}));
  const double a = first[{1, 0}], b = first[{1, 31}], c = first[{2, 0}];
  // the greeting shows for the first entry; each zoom takes 1.83 s and must end before the next point
  EXPECT_GE(a, 6.0);
  EXPECT_LE(a, 10.0);
  EXPECT_GE(b - a, 2.2);
  EXPECT_GE(c - b, 2.2);
  // the menu builds for about ten seconds after (2, 0), then a minute of music at least
  EXPECT_GE(p.mikmod.seconds - c, 70.0);
  // rows long enough for the program's 10 ms polls to see each one
  double shortest = 1e9;
  for (size_t i = 1; i < p.mikmod.rows.size(); ++i)
    shortest = std::min(shortest, p.mikmod.rows[i].second - p.mikmod.rows[i - 1].second);
  EXPECT_GE(shortest, 0.04);
  // quieter under the greeting than under the menu
  const size_t greeting_end = size_t(a * 44100), drop = size_t(c * 44100);
  EXPECT_LT(songs::measure(p.mikmod.stereo, 0, greeting_end).rms_db,
            songs::measure(p.mikmod.stereo, drop).rms_db - 3);
}

// Each module rendered whole and channel by channel in both players (song-report measures the
// same and prints it).
class ModuleAlone : public testing::TestWithParam<const char*> {};

TEST_P(ModuleAlone, EveryChannelPlaysInLibmikmodAsInLibopenmpt) {
  const std::string name = GetParam();
  const songs::SongMap map =
      songs::map_song(std::string(QUILL_SOURCE_DIR) + "/assets/songs/" + name + ".song");
  const songs::SongReport r = songs::analyse(std::string(QUILL_DISK_DIR) + "/" + name + ".xm", map);
  ASSERT_EQ(r.module_bytes, map.module_bytes.size()) << "the built module is not what its source compiles to";
  for (const songs::ChannelReport& c : r.channels) {
    SCOPED_TRACE(c.name);
    if (!c.sounds) continue;
    EXPECT_LE(std::abs(c.worst_onset_ms), 5.0) << "a pitched note at " << c.worst_onset_at << " s";
    EXPECT_GE(c.deepest_dip_db, -6.0)
        << "a held chord falls back after its change at " << c.deepest_dip_at << " s";
    EXPECT_LE(c.longest_empty_sound_s, 0.3)
        << "sound where the notation is empty from " << c.longest_empty_sound_at << " s";
    EXPECT_NEAR(c.balance_mikmod_db, c.balance_openmpt_db, 1.0) << "left over right";
    EXPECT_NEAR(c.level_offset_db, 0, 1.5) << "level against the whole mix's";
  }
  // clicks over the channels alone: twice libopenmpt's and one a minute of song (what is left
  // are rows whose columns are both taken and envelope releases); in the mix, libopenmpt's
  EXPECT_LE(r.clicks_mikmod, 2 * r.clicks_openmpt + int(std::ceil(r.seconds / 60))) << "clicks in libmikmod";
  EXPECT_LE(r.mix_clicks_mikmod, r.mix_clicks_openmpt) << "clicks in libmikmod's mix";
  EXPECT_LE(r.peak_dbfs, -1.0);
}

INSTANTIATE_TEST_SUITE_P(Songs, ModuleAlone, testing::ValuesIn(kModules),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// The quiet passages (the opening, the breakdowns, the ring-out) as hazy as the same song with
// every sample kept at 44.1 kHz in 16 bits, and no duller: the band above 12 kHz and the floor
// between partials within 3 dB of it.
class ModuleHaze : public testing::TestWithParam<const char*> {};

TEST_P(ModuleHaze, QuietPassagesAsClearAsAtFullRate) {
  const std::string name = GetParam();
  const songs::HazeReport r =
      songs::analyse_haze(std::string(QUILL_DISK_DIR) + "/" + name + ".xm",
                          std::string(QUILL_SOURCE_DIR) + "/assets/songs/" + name + ".song");
  ASSERT_GE(r.passages.size(), 2u) << "an opening and a ring-out at least";
  for (const songs::HazePassage& p : r.passages) {
    SCOPED_TRACE(p.name);
    EXPECT_NEAR(p.high_dbfs, p.high_full_dbfs, 3.0) << "above 12 kHz, " << p.from << "-" << p.to << " s";
    EXPECT_NEAR(p.floor_db, p.floor_full_db, 3.0) << "between partials, " << p.from << "-" << p.to << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(Songs, ModuleHaze, testing::ValuesIn(kModules),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST(Disk, AllItsDataInEightMegabytes) {
  uintmax_t bytes = std::filesystem::file_size(std::string(QUILL_DISK_DIR) + "/quillmar.dat");
  for (const char* name : kModules)
    bytes += std::filesystem::file_size(std::string(QUILL_DISK_DIR) + "/" + name + ".xm");
  EXPECT_LE(bytes, 8u * 1000 * 1000);
}

}  // namespace
