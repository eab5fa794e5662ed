// Every data file of the disk spoilt in every way a disk gets spoilt (gone, empty, cut short at
// the places that matter, overwritten with noise, or well-formed but refused by the module
// library), on the simulated PC: each run ends in order, in text mode, with one line that names
// the file and a failure status; never a crash, never a hang, never the music left on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "platform/retrace_clock.h"
#include "resources/tables.h"
#include "support/disk_fixture.h"
#include "support/reliability.h"

namespace {

using Bytes = std::vector<uint8_t>;

// --- ways to spoil a file -----------------------------------------------------------------------
uint32_t le32(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                  uint32_t(b[at + 3]) << 24
                            : 0;
}
uint16_t le16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0; }

// The places in an XM module where a cut leaves the library too little to go on.
struct XmLandmarks {
  size_t header_middle = 0, first_pattern_middle = 0, first_instrument_header = 0;
};
XmLandmarks xm_landmarks(const Bytes& xm) {
  constexpr size_t kHeaderSizeAt = 60, kPatternCountAt = 70;
  XmLandmarks m;
  const size_t header_end = kHeaderSizeAt + le32(xm, kHeaderSizeAt);
  m.header_middle = (kHeaderSizeAt + header_end) / 2;
  size_t at = header_end;
  for (int p = 0; p < le16(xm, kPatternCountAt); ++p) {
    const size_t length = le32(xm, at), packed = le16(xm, at + 7);
    if (p == 0) m.first_pattern_middle = at + length + std::max<size_t>(packed / 2, 1);
    at += length + packed;
  }
  m.first_instrument_header = at + 20;  // inside its name
  return m;
}

Bytes noise(size_t n) {
  std::mt19937 random(20260101);
  Bytes b(n);
  for (uint8_t& x : b) x = uint8_t(random());
  return b;
}

using Spoil = std::function<void(Bytes&, bool& remove)>;
Spoil missing() {
  return [](Bytes&, bool& remove) { remove = true; };
}
Spoil cut_to(std::function<size_t(const Bytes&)> length) {
  return [length](Bytes& b, bool&) { b.resize(std::min(b.size(), length(b))); };
}
Spoil cut_to(size_t n) {
  return cut_to([n](const Bytes&) { return n; });
}
Spoil garbage() {
  return [](Bytes& b, bool&) { b = noise(b.size()); };
}
Spoil poke16(size_t at, uint16_t value) {
  return [at, value](Bytes& b, bool&) {
    b[at] = uint8_t(value);
    b[at + 1] = uint8_t(value >> 8);
  };
}
constexpr size_t kXmChannelsAt = 68, kXmOrderCountAt = 64;

// --- the table ----------------------------------------------------------------------------------
struct Case {
  std::string name;
  std::string file;
  Spoil spoil;
  int device = 2;
  bool refused = true;      // false: the library takes it and the disk plays to its end
  bool by_advance = false;  // a song reached when the song before it ends by itself
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string ident(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

std::vector<Case> cases() {
  std::vector<Case> v;
  auto add = [&v](const std::string& file, const std::string& what, Spoil spoil, int device = 2,
                  bool refused = true) {
    v.push_back({ident(file) + "_" + what + (device == 1 ? "_OnDevice1" : ""), file, std::move(spoil), device,
                 refused});
  };
  const std::string dat = resources::kResourceFileName;
  add(dat, "Missing", missing());
  add(dat, "Missing", missing(), 1);
  add(dat, "Empty", cut_to(0));
  add(dat, "Garbage", garbage());
  // One byte; inside the first picture; the first picture whole and nothing after it; the
  // pictures whole and no raw block; one byte short of the end.
  for (const size_t n : {size_t(1), size_t(59443), size_t(59444), size_t(140458), size_t(206537)})
    add(dat, "CutTo" + std::to_string(n), cut_to(n));

  for (const std::string& xm :
       std::vector<std::string>(rel::data_files().begin() + 1, rel::data_files().end())) {
    add(xm, "Missing", missing());
    add(xm, "Missing", missing(), 1);
    add(xm, "Empty", cut_to(0));
    add(xm, "Garbage", garbage());
    add(xm, "CutInItsId", cut_to(10));
    add(xm, "CutInItsHeader", cut_to([](const Bytes& b) { return xm_landmarks(b).header_middle; }));
    add(xm, "CutInItsFirstPattern",
        cut_to([](const Bytes& b) { return xm_landmarks(b).first_pattern_middle; }));
    add(xm, "CutInItsFirstInstrument",
        cut_to([](const Bytes& b) { return xm_landmarks(b).first_instrument_header; }));
  }
  // Well-formed, but more channels than the library mixes.
  add(resources::kIntroModuleName, "SixtyFiveChannels", poke16(kXmChannelsAt, 65));
  add(resources::module_files[3], "SixtyFiveChannels", poke16(kXmChannelsAt, 65));
  // An empty order list: the library takes it, the song is over at once and the disk goes on.
  add(resources::kIntroModuleName, "NoOrders", poke16(kXmOrderCountAt, 0), 2, false);
  add(resources::module_files[2], "NoOrders", poke16(kXmOrderCountAt, 0), 1, false);
  // A song reached by the automatic advance rather than by Enter.
  v.push_back(
      {"eastern_xm_MissingReachedByTheAdvance", resources::module_files[1], missing(), 2, true, true});
  return v;
}

int song_index(const std::string& file) {
  for (int i = 0; i < resources::kSongCount; ++i)
    if (file == resources::module_files[i]) return i;
  return -1;
}

class SpoiltDisk : public ::testing::TestWithParam<Case> {};

TEST_P(SpoiltDisk, EndsInOrderNamingTheFile) {
  const Case& c = GetParam();
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  const std::string path = dir.file(c.file);
  Bytes bytes = rel::read_bytes(path);
  bool remove = false;
  c.spoil(bytes, remove);
  if (remove)
    std::remove(path.c_str());
  else
    rel::write_bytes(path, bytes);

  // The device, then for a song the arrows down to its button and Enter: typed at once, they
  // wait in the console until the menu reads them.
  const int song = song_index(c.file);
  std::vector<std::pair<double, std::string>> presses = {{0.1, std::to_string(c.device)}};
  const int downs = c.by_advance ? 1 : song + 1;
  if (song >= 0 || !c.refused) {
    for (int i = 0; i < downs; ++i) presses.push_back({0.2 + 0.01 * i, "down"});
    presses.push_back({0.3, "enter"});
  }
  // An hour of virtual time is far more than the whole disk lasts.
  const rel::SimRun r = rel::run_sim(dir.path(), {"--keys", rel::keys(presses), "--until", "3600"});

  const std::string head = rel::device_menu() + rel::greeting(c.device);
  if (!c.refused) {
    ASSERT_TRUE(r.exit.exited(0)) << r.exit.describe();
    EXPECT_EQ(r.exit.out, head + rel::closing_text());
    EXPECT_EQ(r.count("play_start"), r.count("play_stop"));
    return;
  }

  ASSERT_TRUE(r.exit.exited(1)) << r.exit.describe();
  EXPECT_TRUE(r.exit.err.empty()) << r.exit.err;
  ASSERT_EQ(r.exit.out.compare(0, head.size(), head), 0) << r.exit.out;
  const std::string line = r.exit.out.substr(head.size());
  const std::string named = c.file + ": ";
  EXPECT_EQ(line.compare(0, named.size(), named), 0) << "the message names the file: " << line;
  EXPECT_GT(line.size(), named.size() + 1) << "and says what is wrong: " << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "one line: " << line;
  EXPECT_EQ(line.back(), '\n');

  // The music is off at the end, and no module was started after the one that failed.
  EXPECT_EQ(r.count("play_start"), r.count("play_stop"));
  const auto loads = r.events("module_load");
  const auto modes = r.events("mode");
  if (c.file == resources::kResourceFileName) {
    EXPECT_TRUE(loads.empty()) << "nothing is loaded after a resource file that failed";
    EXPECT_TRUE(modes.empty()) << "never left text mode";
    return;
  }
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.back()->field("file"), c.file);
  EXPECT_EQ(loads.back()->field("ok"), "false");
  const auto starts = r.events("play_start");
  if (!starts.empty()) {
    EXPECT_LT(starts.back()->t_ms, loads.back()->t_ms + 1e-9);
  }
  if (c.file == resources::kIntroModuleName) {
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(modes.empty()) << "never left text mode";
  } else {
    EXPECT_EQ(loads.size(), size_t(c.by_advance ? 3 : 2))
        << "the intro module, the songs before, then this one";
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back()->field("mode"), "03h") << "back in text mode";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFile, SpoiltDisk, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// --- names that are not files -------------------------------------------------------------------
// A named pipe or a folder in a data file's place: refused by name and kind before it is opened
// (a pipe would hang the disk waiting for a writer), and the run ends in order.
struct NotAFile {
  std::string name, file;
  bool fifo;            // else a folder
  std::string message;  // the line after the greeting
};

void PrintTo(const NotAFile& c, std::ostream* os) { *os << c.name; }

class NotAFileTest : public ::testing::TestWithParam<NotAFile> {};

TEST_P(NotAFileTest, IsRefusedByNameAndKind) {
  const NotAFile& c = GetParam();
  disktest::TempDir dir;
  rel::stage_disk(dir.path());
  const std::string path = dir.file(c.file);
  std::remove(path.c_str());
  ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
  std::vector<std::pair<double, std::string>> presses = {{0.1, "2"}};
  if (c.file == resources::module_files[0]) presses.insert(presses.end(), {{0.2, "down"}, {0.3, "enter"}});
  const rel::SimRun r = rel::run_sim(dir.path(), {"--keys", rel::keys(presses), "--until", "600"}, 60);
  ASSERT_TRUE(r.exit.exited(1)) << r.exit.describe();
  EXPECT_EQ(r.exit.out, rel::device_menu() + rel::greeting(2) + c.message + "\n");
  EXPECT_EQ(r.count("play_start"), r.count("play_stop"));
  if (!c.fifo) ::rmdir(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    DataFiles, NotAFileTest,
    ::testing::Values(NotAFile{"ResourceFileIsAPipe", resources::kResourceFileName, true,
                               std::string(resources::kResourceFileName) +
                                   ": is a named pipe (FIFO), not a file"},
                      NotAFile{"ResourceFileIsAFolder", resources::kResourceFileName, false,
                               std::string(resources::kResourceFileName) + ": is a directory, not a file"},
                      NotAFile{"IntroModuleIsAPipe", resources::kIntroModuleName, true,
                               std::string(resources::kIntroModuleName) +
                                   ": could not load the module: it is a named pipe (FIFO), not a file"},
                      NotAFile{"SongModuleIsAFolder", resources::module_files[0], false,
                               std::string(resources::module_files[0]) +
                                   ": could not load the module: it is a directory, not a file"}),
    [](const ::testing::TestParamInfo<NotAFile>& p) { return p.param.name; });

// --- glyph codes outside their fonts --------------------------------------------------------------
// The title lines are the program's own, but the info and credits texts come from the file:
// a code past the end of its font draws nothing. The same panels with every code pointing at a
// blank glyph show exactly the same pixels, and the untouched texts show other pixels.
constexpr size_t kBigFontAt = 203450, kBigGlyphBytes = 48, kSmallFontAt = 204746, kSmallGlyphBytes = 8;
constexpr size_t kInfoTextAt = 205018, kInfoTextBytes = 228, kCreditsAt = 206386, kCreditsBytes = 152;
constexpr int kBigGlyphs = 27, kSmallGlyphs = 34;
constexpr int kPanelFirstRow = 28, kPanelLastRow = 291;

// Rows 28..291 of a captured frame.
Bytes panel_area(const std::string& png) {
  const Bytes rgb = disktest::read_frame(png);
  if (rgb.size() != size_t(320) * 400 * 3) return {};
  return Bytes(rgb.begin() + kPanelFirstRow * 320 * 3, rgb.begin() + (kPanelLastRow + 1) * 320 * 3);
}

TEST(GlyphCodes, OutsideTheirFontsDrawNothing) {
  disktest::TempDir clean;
  rel::stage_disk(clean.path());
  const double menu_ms = rel::menu_start_ms(clean.path(), 2);
  const Bytes original = rel::read_bytes(clean.file(resources::kResourceFileName));

  // Song 0 by Enter, its info panel, then the credits over it; one capture of each when still.
  const double t0 = menu_ms / 1000;
  const double info_s = t0 + 4, credits_s = t0 + 7.5;
  const std::string script =
      rel::keys({{0.1, "2"}, {t0 + 0.2, "down"}, {t0 + 0.3, "enter"}, {t0 + 2, "space"}, {t0 + 5, "c"}});
  const uint64_t info_frame = pc::retraces_begun(uint64_t(info_s * 1e6));
  const uint64_t credits_frame = pc::retraces_begun(uint64_t(credits_s * 1e6));
  const std::string frames = std::to_string(info_frame) + "," + std::to_string(credits_frame);

  struct Shown {
    Bytes info, credits;
  };
  auto show = [&](const Bytes& file) {
    disktest::TempDir dir;
    rel::stage_disk(dir.path());
    rel::write_bytes(dir.file(resources::kResourceFileName), file);
    const rel::SimRun r = rel::run_sim(dir.path(), {"--keys", script, "--frames", frames, "--out", dir.path(),
                                                    "--until", std::to_string(credits_s + 0.5)});
    EXPECT_TRUE(r.exit.exited(3)) << r.exit.describe();  // stopped by --until, in the credits
    EXPECT_TRUE(r.exit.err.empty()) << r.exit.err;
    return Shown{panel_area(disktest::frame_path(dir.path(), info_frame)),
                 panel_area(disktest::frame_path(dir.path(), credits_frame))};
  };

  Bytes outside = original, blank = original;
  for (size_t i = 0; i < kInfoTextBytes; ++i) {
    outside[kInfoTextAt + i] = uint8_t(kSmallGlyphs + i % (256 - kSmallGlyphs));
    blank[kInfoTextAt + i] = 0;
  }
  for (size_t i = 0; i < kCreditsBytes; ++i) {
    outside[kCreditsAt + i] = uint8_t(kBigGlyphs + (i * 7) % (256 - kBigGlyphs));
    blank[kCreditsAt + i] = 0;
  }
  std::fill_n(blank.begin() + kBigFontAt, kBigGlyphBytes, 0);  // glyph 0 of each font: no ink
  std::fill_n(blank.begin() + kSmallFontAt, kSmallGlyphBytes, 0);

  const Shown as_built = show(original), with_outside = show(outside), with_blank = show(blank);
  ASSERT_FALSE(with_outside.info.empty());
  ASSERT_FALSE(with_outside.credits.empty());
  EXPECT_TRUE(with_outside.info == with_blank.info) << "the info panel shows only its ground";
  EXPECT_TRUE(with_outside.credits == with_blank.credits) << "the credits panel shows only its ground";
  EXPECT_FALSE(as_built.info == with_blank.info) << "the capture shows the info panel's text";
  EXPECT_FALSE(as_built.credits == with_blank.credits) << "the capture shows the credits' text";
}

}  // namespace
