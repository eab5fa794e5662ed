// The menu loop and the shutdown, as whole runs of quillmar-sim on the test disk: the keys and
// their guards, the song switch, the automatic advance and the ways out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "support/disk_fixture.h"

namespace {

using disktest::Event;
using disktest::SimRun;

// The test disk's intro is over at 15.6 s; keys from here on reach the menu loop.
constexpr double kMenuOpen = 16.5;
// expect_shutdown compares the whole of the run's output with this text, the greeting and the
// closing text, so each space and line break counts.
const std::string kMenu = "\n\n    Select Sound Device\n\n   1: Gravis Ultra Sound\n   2: Sound Blaster\n";

// One key press of a script: t is in seconds from the start of the run, key is the name or
// character that the --keys option takes.
struct Key {
  double t;
  std::string key;
};

// Device 2, then `keys`.
std::string script(const std::vector<Key>& keys) {
  // The script is a comma-separated list of time:key. The press at 0.1 s answers the device menu,
  // so a test's own keys can start at the main menu.
  std::string s = "0.1:2";
  for (const Key& k : keys) {
    char t[32];
    // Three decimals give whole milliseconds, which hides the rounding left by sums such as 16.5 +
    // 0.2 + 0.2: that press is written as 16.900.
    std::snprintf(t, sizeof t, "%.3f", k.t);
    s += std::string(",") + t + ":" + k.key;
  }
  return s;
}

// At 38 s each, a song started at 17 s is still playing when Esc ends the run, so no automatic
// advance mixes with the events under test. Tests of the advance shorten single songs of this
// plan.
disktest::DiskPlan long_songs() {
  disktest::DiskPlan plan;
  for (auto& s : plan.songs) s = disktest::song_module(20);  // 38 s each
  return plan;
}

SimRun run(const disktest::DiskPlan& plan, const std::vector<Key>& keys, std::vector<std::string> args = {},
           const disktest::TempDir* in = nullptr) {
  // This directory lasts only until the function returns. A test that reads frame files after the
  // run has to pass its own directory as `in`.
  disktest::TempDir own;
  const std::string& dir = in ? in->path() : own.path();
  disktest::write_disk(dir, plan);
  args.insert(args.begin(), {"--keys", script(keys)});
  return disktest::run_sim(dir, args);
}

// The song files in the order they were loaded, with the intro module left out. A song loaded
// twice is listed twice.
std::vector<std::string> loaded_songs(const SimRun& r) {
  std::vector<std::string> files;
  for (const Event& e : r.events("module_load"))
    if (e.text("file") != "quillmar.xm") files.push_back(e.text("file"));
  return files;
}

// Takes from_ms itself but not to_ms. The pointers lead into r.log, so r has to outlive the
// result.
std::vector<const Event*> between(const SimRun& r, double from_ms, double to_ms) {
  std::vector<const Event*> out;
  for (const Event& e : r.log)
    if (e.t_ms >= from_ms && e.t_ms < to_ms) out.push_back(&e);
  return out;
}

// The events of the music and the display flips, as "name value" strings.
std::vector<std::string> song_control(const std::vector<const Event*>& events) {
  // Other events, such as keys and rows, are dropped, so a test can compare a stretch of the log
  // exactly. A flip carries no address: which page is shown is not compared.
  std::vector<std::string> out;
  for (const Event* e : events) {
    if (e->name == "volume") out.push_back("volume " + e->text("value"));
    if (e->name == "start_address") out.push_back("flip");
    if (e->name == "play_stop" || e->name == "play_start") out.push_back(e->name);
    if (e->name == "module_load") out.push_back("load " + e->text("file"));
  }
  return out;
}

// A song switch with both title slides: the music fades out with the bar (volume 100 / 28 x
// (28 - s)), the old module goes, the new one is read and started, the volume comes back and
// the new title drops in.
std::vector<std::string> switch_with_slides(const std::string& file) {
  // The division comes first and is whole: 100 / 28 is 3, so the volumes run 81, 78, ... 3, 0,
  // just as slide_bar_out computes them. In each frame the volume is set before the page is shown,
  // hence the order of the pair.
  std::vector<std::string> want;
  for (int s = 1; s <= 28; ++s) {
    want.push_back("volume " + std::to_string(100 / 28 * (28 - s)));
    want.push_back("flip");
  }
  // The volume comes back before the first flip of the new title, because title_slide_in sets it
  // ahead of slide_bar_in.
  want.insert(want.end(), {"play_stop", "load " + file, "play_start", "volume 100"});
  for (int s = 1; s <= 28; ++s) want.push_back("flip");
  return want;
}

// --- the screen the menu begins on -------------------------------------------------------------

// The colour the card shows for palette index `v` of the menu palette.
std::array<uint8_t, 3> shown_colour(uint8_t v) {
  std::array<uint8_t, 3> rgb{};
  for (int c = 0; c < 3; ++c) {
    // The DAC holds six bits a channel. The way back to eight repeats the top two bits at the
    // bottom, so that full brightness stays full: 255 becomes 63 and then 255 again, while 200
    // becomes 50 and then 203.
    const uint8_t dac = uint8_t(disktest::art().menu_palette[size_t(v) * 3 + size_t(c)] >> 2);
    rgb[size_t(c)] = uint8_t((dac << 2) | (dac >> 4));
  }
  return rgb;
}

TEST(MenuScreen, TheMenuBeginsWithTheButtonsAtRestAndTheFooterInPlace) {
  disktest::TempDir dir;
  // Retrace 1150 falls at about 16.4 s at 70 retraces a second: after the intro's end and before
  // the Esc at 17 s that closes the run. The directory is the test's own because the frame is read
  // afterwards.
  const SimRun r = run(long_songs(), {{17, "esc"}}, {"--frames", "1150", "--out", "frames"}, &dir);
  const std::vector<uint8_t> frame = disktest::read_frame(disktest::frame_path(dir.file("frames"), 1150));
  // Three bytes a pixel, 320 x 400. ASSERT stops the test here when the frame is missing or short,
  // before pixel() indexes into it.
  ASSERT_EQ(frame.size(), 320u * 400 * 3);
  auto pixel = [&frame](int x, int y) {
    const uint8_t* p = &frame[(size_t(y) * 320 + size_t(x)) * 3];
    return std::array<uint8_t, 3>{p[0], p[1], p[2]};
  };
  const disktest::Art& art = disktest::art();
  const int widths[6] = {132, 228, 177, 234, 270, 197};
  // Where the fly-in leaves each button: start_x plus 294 steps, since the last of its 295 frames
  // is drawn before the final step. Button 0 ends at -201 + 294 = 93, button 1 at 341 - 294 = 47.
  const int rest[6] = {93, 47, 71, 44, 24, 62};
  // Offset of the current button's picture. The pictures lie one after another without gaps, so
  // each moves it on by width x 24: 3,168 bytes for button 0.
  size_t image = 0;
  for (int i = 0; i < 6; ++i) {
    for (int row = 0; row < 24; ++row)
      for (int c = 0; c < widths[i]; ++c)
        if (const uint8_t v = art.button_images[image + size_t(row * widths[i] + c)]) {
          // Pixels of index 0 are skipped by the condition above, so whatever shows at those
          // places is not compared. The buttons stand 40 rows apart, the first at row 40.
          ASSERT_EQ(pixel(rest[i] + c, 40 * (i + 1) + row), shown_colour(v)) << "button " << i;
        }
    image += size_t(widths[i]) * 24;
  }
  // The footer fills rows 300..399. A grid of every 7th row and 5th column is enough to notice a
  // shifted or missing picture without comparing all 32,000 pixels.
  for (int y = 300; y < 400; y += 7)
    for (int x = 0; x < 320; x += 5)
      ASSERT_EQ(pixel(x, y), shown_colour(art.footer_picture[size_t(y - 300) * 320 + size_t(x)]));
}

// --- selection and Enter ----------------------------------------------------------------------

struct SelectCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<std::string> keys;  // before an Enter
  const char* starts;             // the song Enter starts, or null
};

class Selection : public ::testing::TestWithParam<SelectCase> {};

// The keys go in 0.2 s apart from 16.7 s on, then Enter, then Esc 3 s later, which leaves time for
// the song switch. With three arrows Enter comes at 17.3 s and Esc at 20.3 s.
TEST_P(Selection, EnterStartsTheHighlightedSong) {
  const SelectCase& c = GetParam();
  std::vector<Key> keys;
  double t = kMenuOpen;
  for (const std::string& k : c.keys) keys.push_back({t += 0.2, k});
  keys.push_back({t += 0.2, "enter"});
  keys.push_back({t + 3, "esc"});
  const SimRun r = run(long_songs(), keys);
  EXPECT_EQ(r.status, 0) << r.err;
  // With no song expected the list is empty, which also fails the test if Enter loads anything at
  // all.
  const std::vector<std::string> want =
      c.starts ? std::vector<std::string>{c.starts} : std::vector<std::string>{};
  EXPECT_EQ(loaded_songs(r), want);
}

// Before the first arrow no button is highlighted, so up goes to button 5 and down to button 0. H,
// P, K and M have the same byte values as the second bytes of the arrow keys' codes. If H and P
// were taken for up and down, the highlight would go to 5, then 0, and the closing down would
// reach button 1, eastern.xm, instead of youreyes.xm.
INSTANTIATE_TEST_SUITE_P(
    Keys, Selection,
    ::testing::Values(SelectCase{"EnterBeforeAnyArrowDoesNothing", {}, nullptr},
                      SelectCase{"FirstUpIsButtonFive", {"up"}, "images.xm"},
                      SelectCase{"FirstDownIsButtonZero", {"down"}, "youreyes.xm"},
                      SelectCase{"UpWrapsFromTheTopToTheBottom", {"down", "up"}, "images.xm"},
                      SelectCase{"DownWrapsFromTheBottomToTheTop", {"up", "down"}, "youreyes.xm"},
                      SelectCase{"UpUp", {"up", "up"}, "shadows.xm"},
                      SelectCase{"DownThrice", {"down", "down", "down"}, "onthengt.xm"},
                      SelectCase{
                          "LettersOfTheArrowCodesAreNotArrows", {"H", "P", "K", "M", "down"}, "youreyes.xm"}),
    [](const ::testing::TestParamInfo<SelectCase>& p) { return std::string(p.param.name); });

TEST(SongSwitch, EnterOnThePlayingSongLoadsItAgainWithBothSlides) {
  const SimRun r = run(long_songs(), {{kMenuOpen, "down"}, {17, "enter"}, {20, "enter"}, {23, "esc"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Keeps the first Enter at or after 20 s; the conditional below leaves it alone once it is set.
  // Its logged time then starts the second window.
  const Event* second = nullptr;
  for (const Event& e : r.log)
    if (e.name == "key" && e.number("byte") == 13 && e.t_ms >= 20000) second = second ? second : &e;
  ASSERT_NE(second, nullptr);

  for (double from : {17000.0, second->t_ms}) {
    SCOPED_TRACE("Enter at " + std::to_string(from) + " ms");
    // 2.5 s holds both slides and the load, yet ends before the next scripted key: the window from
    // 20 s closes ahead of the Esc at 23 s, whose fade would add volumes.
    std::vector<std::string> got = song_control(between(r, from, from + 2500));
    EXPECT_EQ(got, switch_with_slides("youreyes.xm"));
  }
  // Restarted from its beginning.
  const Event* start = r.first("play_start", second->t_ms);
  ASSERT_NE(start, nullptr);
  // The first row event after the new start has to be row 0 of position 0; a song that merely went
  // on would report a later point.
  const Event* row = r.first("row", start->t_ms);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->number("position"), 0);
  EXPECT_EQ(row->number("row"), 0);
}

TEST(Volume, PlusAndMinusStepByOneAndStopAtTheEnds) {
  // The first four presses take the volume through 100, 99, 98, 99. Then 99 of the 101 minus
  // presses bring it to 0, the last two stay there, and the closing plus gives 1.
  std::vector<std::string> presses = {"+", "-", "-", "+"};
  for (int i = 0; i < 101; ++i) presses.push_back("-");
  presses.push_back("+");
  std::vector<Key> keys;
  double t = kMenuOpen;
  for (const std::string& k : presses) keys.push_back({t += 0.03, k});
  keys.push_back({t + 1, "esc"});
  const SimRun r = run(long_songs(), keys);

  // One volume is expected for each press, even at the ends of the range, where the same value is
  // written again.
  std::vector<long long> want, got;
  int v = 100;
  for (const std::string& k : presses) want.push_back(v = std::clamp(v + (k == "+" ? 1 : -1), 0, 100));
  // The window opens after the intro, which sets the volume for its title, and closes 0.1 s after
  // the last press, well before the Esc that starts the exit fade.
  for (const Event& e : r.events("volume"))
    if (e.t_ms > kMenuOpen * 1000 && e.t_ms < t * 1000 + 100) got.push_back(e.number("value"));
  EXPECT_EQ(got, want);
  EXPECT_EQ(want[0], 100) << "+ at 100 writes 100 again";
  EXPECT_EQ(want[want.size() - 2], 0) << "- at 0 writes 0 again";
}

// --- keys that must change nothing ------------------------------------------------------------

struct NothingCase {
  const char* name;
  // Pressed in both runs.
  std::vector<Key> base;
  std::vector<Key> extra;  // pressed as well; the run must be the same in every other way
};

class DoesNothing : public ::testing::TestWithParam<NothingCase> {};

// Each event becomes its name and fields, without t_ms or retrace. Key events are left out, since
// the extra presses are bound to be logged in one run and not in the other.
std::vector<std::string> without_keys(const SimRun& r) {
  std::vector<std::string> out;
  for (const Event& e : r.log) {
    if (e.name == "key") continue;
    std::string line = e.name;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    out.push_back(line);
  }
  return out;
}

// Runs the same plan twice, with and without the extra keys, and compares the events, the output
// and a series of frames. The frames are taken at fixed retraces, so they also show a change in
// timing that the event lines leave out.
TEST_P(DoesNothing, SameEventsAndSamePictures) {
  const NothingCase& c = GetParam();
  std::vector<Key> with = c.base;
  with.insert(with.end(), c.extra.begin(), c.extra.end());
  // The extra presses belong between those of the base, so the joined list has to be put in order
  // of time. That also makes its last entry the latest press, which keys_end relies on.
  std::sort(with.begin(), with.end(), [](const Key& a, const Key& b) { return a.t < b.t; });
  auto keys_end = [](const std::vector<Key>& k) { return k.empty() ? kMenuOpen : k.back().t; };
  // Both runs need Esc at the same moment, or they would differ for that reason alone. It is
  // counted from the later of the two last keys: for an empty base and a space at 17 s, both get
  // Esc at 20 s.
  const double esc_at = std::max(keys_end(c.base), keys_end(with)) + 3;
  std::vector<Key> base = c.base;
  base.push_back({esc_at, "esc"});
  with.push_back({esc_at, "esc"});

  disktest::TempDir a, b;
  const std::vector<std::string> frames = {"--frames", "1200-2400/40", "--out", "frames"};
  const SimRun ra = run(long_songs(), base, frames, &a);
  const SimRun rb = run(long_songs(), with, frames, &b);
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(without_keys(ra), without_keys(rb));
  EXPECT_EQ(ra.out, rb.out);
  int compared = 0;
  for (uint64_t n = 1200; n <= 2400; n += 40) {
    const std::vector<uint8_t> pa = disktest::read_file(disktest::frame_path(a.file("frames"), n));
    // A frame past the end of the run has no file and reads as empty; the range goes on to retrace
    // 2400 to suit the longest case.
    if (pa.empty()) continue;  // the run was over
    ++compared;
    EXPECT_EQ(pa, disktest::read_file(disktest::frame_path(b.file("frames"), n))) << "retrace " << n;
  }
  // Guards against passing with hardly a picture compared. The shortest case has Esc at 20 s, near
  // retrace 1400, and a fade of 400 frames, so some 16 of the 31 frames exist.
  EXPECT_GT(compared, 10);
}

// In the info and credits cases the extra arrows add up to one step up, and both runs press Enter
// again at 26 s, back among the buttons. Had the arrows moved the highlight unseen, that Enter
// would load images.xm instead of youreyes.xm. The view has to be closed at 24 s for this to show.
INSTANTIATE_TEST_SUITE_P(
    Keys, DoesNothing,
    ::testing::Values(
        NothingCase{"SpaceBeforeAnySongInTheButtonsView", {}, {{17, "space"}}},
        NothingCase{"SpaceBeforeAnySongInTheCreditsView", {{17, "c"}, {21, "c"}}, {{19, "space"}}},
        NothingCase{"ArrowsAndEnterInTheInfoView",
                    {{17, "down"}, {17.2, "enter"}, {19, "space"}, {24, "space"}, {26, "enter"}},
                    {{21, "up"}, {21.3, "enter"}, {21.6, "down"}, {21.9, "up"}}},
        NothingCase{"ArrowsAndEnterInTheCreditsView",
                    {{17, "down"}, {17.2, "enter"}, {19, "c"}, {24, "c"}, {26, "enter"}},
                    {{21, "up"}, {21.3, "enter"}, {21.6, "down"}, {21.9, "up"}}},
        NothingCase{"OtherPlainKeys",
                    {{17, "down"}, {17.2, "enter"}},
                    {{20, "C"}, {20.2, "x"}, {20.4, "="}, {20.6, "0"}}}),
    [](const ::testing::TestParamInfo<NothingCase>& p) { return std::string(p.param.name); });

// --- keys that work in every view -------------------------------------------------------------

class EveryView : public ::testing::TestWithParam<const char*> {};

// The first event named `name` after the key event for `byte` at or after `from_ms`.
const Event* after_key(const SimRun& r, long long byte, double from_ms, const char* name) {
  // Set by the key event itself. Rows or flips logged between from_ms and the key are passed over,
  // so the result is something that came after the press.
  bool seen = false;
  for (const Event& e : r.log) {
    if (e.t_ms < from_ms) continue;
    if (!seen && e.name == "key" && e.number("byte") == byte)
      seen = true;
    else if (seen && e.name == name)
      return &e;
  }
  return nullptr;
}
// Goes through the whole log and keeps overwriting, so the last match wins; null when there is
// none. An event at t_ms itself does not count.
const Event* last_before(const SimRun& r, double t_ms, const char* name) {
  const Event* last = nullptr;
  for (const Event& e : r.log)
    if (e.t_ms < t_ms && e.name == name) last = &e;
  return last;
}

TEST_P(EveryView, SkipsVolumeAndCreditsWork) {
  const std::string view = GetParam();
  std::vector<Key> keys = {{17, "down"}, {17.2, "enter"}};  // song 0, 38 s long
  if (view == "info") keys.push_back({19, "space"});
  if (view == "credits") keys.push_back({19, "c"});
  // The same keys follow in each view. Only the c at 28 s has two meanings: it closes the credits
  // in the credits view and opens them in the others.
  keys.insert(keys.end(), {{22, "right"}, {24, "left"}, {26, "-"}, {26.5, "+"}, {28, "c"}, {31, "esc"}});
  const SimRun r = run(long_songs(), keys);
  EXPECT_EQ(r.status, 0) << r.err;

  // Time of the press in ms, the byte the log shows for it, and the change of position. 0x4D and
  // 0x4B are the second bytes of the right and left arrow codes.
  for (const auto& [t, byte, step] : {std::tuple{22000.0, 0x4D, +1}, std::tuple{24000.0, 0x4B, -1}}) {
    SCOPED_TRACE(step > 0 ? "right" : "left");
    // The last row played before the press gives the position to count from. The first row after
    // it must be row 0 of the next or the previous position.
    const Event* before_skip = last_before(r, t, "row");
    const Event* next = after_key(r, byte, t, "row");
    ASSERT_NE(before_skip, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->number("position"), before_skip->number("position") + step);
    EXPECT_EQ(next->number("row"), 0);
  }
  std::vector<long long> volumes;
  // Minus at 26 s and plus at 26.5 s are the only volume keys; the window ends before the c at 28
  // s.
  for (const Event* e : between(r, 26000, 27000))
    if (e->name == "volume") volumes.push_back(e->number("value"));
  EXPECT_EQ(volumes, (std::vector<long long>{99, 100}));
  // "c" opens the credits (or closes them): the title swaps out and in, 28 flips each, and on
  // closing the buttons come back (one more flip).
  const auto flips = song_control(between(r, 28000, 30500));
  // Volumes would show up in this list too, so it also proves that the music keeps its level:
  // slide_bar_out sets no volume when it is given a colour ramp, as title_swap_out does. The
  // window closes before the Esc at 31 s.
  EXPECT_EQ(flips, std::vector<std::string>(view == "credits" ? 57 : 56, "flip"));
}

INSTANTIATE_TEST_SUITE_P(Views, EveryView, ::testing::Values("buttons", "info", "credits"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// --- the automatic advance and the shutdown ---------------------------------------------------

TEST(Advance, TheIntroMusicsEndStartsSongZeroWhateverIsHighlighted) {
  disktest::DiskPlan plan = long_songs();
  plan.intro = disktest::intro_module(5);  // ends at 21.1 s
  // Up puts the highlight on button 5, images.xm, so a start that followed the highlight would be
  // noticed.
  const SimRun r = run(plan, {{17, "up"}, {26, "esc"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(loaded_songs(r), std::vector<std::string>{"youreyes.xm"});
  // The search begins at 1 s to pass over the load of the intro module itself.
  const Event* load = r.first("module_load", 1000);
  ASSERT_NE(load, nullptr);
  EXPECT_GT(load->t_ms, plan.intro.length_seconds() * 1000);
  // The slide out comes before the load: 28 frames take about 0.4 s, so opening the window 1 s
  // earlier catches all of them.
  EXPECT_EQ(song_control(between(r, load->t_ms - 1000, load->t_ms + 1500)),
            switch_with_slides("youreyes.xm"));
}

// The 400 frames of the exit fade: the volume falls with the colours, then the music stops.
std::vector<std::string> exit_fade() {
  // The volume in frame f, from 0 to 399, is (400 - f) / 4 rounded down: 100 once, each of 99..1
  // four times and 0 three times, which makes 1 + 396 + 3 = 400 entries.
  std::vector<std::string> want = {"volume 100"};
  for (int v = 99; v >= 1; --v)
    for (int i = 0; i < 4; ++i) want.push_back("volume " + std::to_string(v));
  for (int i = 0; i < 3; ++i) want.push_back("volume 0");
  want.push_back("play_stop");
  return want;
}

// Everything from from_ms to the end of the log must be the exit fade and nothing else, so the
// caller has to pass a time after the last earlier flip, volume or load. The fade itself causes no
// flips.
void expect_shutdown(const SimRun& r, double from_ms) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kMenu + disktest::greeting(2) + disktest::closing_text());
  EXPECT_EQ(song_control(between(r, from_ms, 1e12)), exit_fade());
  const auto modes = r.events("mode");
  ASSERT_FALSE(modes.empty());
  // The last mode set is text mode 03h, and it comes no earlier than the music's stop.
  EXPECT_EQ(modes.back().text("mode"), "03h");
  const Event* stop = r.first("play_stop", from_ms);
  ASSERT_NE(stop, nullptr);
  EXPECT_GE(modes.back().t_ms, stop->t_ms);
}

TEST(Shutdown, EndOfSongFiveShutsDownEvenWhenItWasTheFirstSong) {
  // The default plan, not long_songs: here the song has to reach its end, as no Esc is scripted
  // and only that end can close the program.
  const disktest::DiskPlan plan;  // songs of 3.84 s
  const SimRun r = run(plan, {{17, "up"}, {17.2, "enter"}});
  EXPECT_EQ(loaded_songs(r), std::vector<std::string>{"images.xm"});
  const Event* start = r.first("play_start", 17000);
  ASSERT_NE(start, nullptr);
  // The song's end is followed at once by the fade: the first fade frame is on the next retrace
  // after the end is seen.
  const Event* finished = nullptr;
  // The song has positions 0 and 1, so the first row event at position 2 marks its end. Later ones
  // are ignored, because the fade must be measured from the first.
  for (const Event& e : r.log)
    if (e.name == "row" && e.t_ms > start->t_ms && e.number("position") == 2)
      finished = finished ? finished : &e;
  ASSERT_NE(finished, nullptr);
  expect_shutdown(r, finished->t_ms);
}

TEST(Shutdown, EscAndTheClosingText) {
  const SimRun r = run(long_songs(), {{17, "esc"}});
  expect_shutdown(r, 17000);
  // Five lines of 33, 48, 50, 50 and 50 characters, 236 bytes.
  const std::string text = r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 236));
  ASSERT_EQ(text.size(), 236u);
  std::vector<size_t> lines;
  size_t at = 0;
  // Collects the line lengths without their newlines: 33 + 48 + 50 + 50 + 50 is 231, and five
  // newlines make 236. `at` ends up behind the last newline, so its check below proves that
  // nothing follows it.
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(nl - at);
  EXPECT_EQ(lines, (std::vector<size_t>{33, 48, 50, 50, 50}));
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(text.compare(0, 1, "\xDA"), 0);
}

TEST(Shutdown, EscHeldWhenTheMenuBeginsShutsDownAtOnce) {
  const SimRun r = run(long_songs(), {{13, "esc-down"}});  // during the fly-in, never released
  // The exit fade flips no page, so the last flip of the run is the fly-in's. Its closing catch-up
  // draws into the other page without showing it.
  const Event* last_flip = last_before(r, 1e12, "start_address");
  ASSERT_NE(last_flip, nullptr);
  const Event* fade = r.first("volume", last_flip->t_ms);
  ASSERT_NE(fade, nullptr);
  EXPECT_EQ(fade->retrace, last_flip->retrace + 1) << "the fade's first frame is the next retrace";
  EXPECT_LT(last_flip->t_ms, 15500) << "the fly-in ended early";
  // between includes its lower bound, so the tiny offset keeps the last flip itself out of the
  // window.
  expect_shutdown(r, last_flip->t_ms + 0.001);
}

TEST(Advance, UnderTheCreditsTheNextSongStartsWithoutSlidesAndItsTitleShowsWhenTheyClose) {
  disktest::DiskPlan plan = long_songs();
  plan.songs[0] = disktest::song_module(2);  // ends 3.84 s after it starts
  const std::vector<std::string> frames = {"--frames", "1900", "--out", "frames"};
  disktest::TempDir a, b;
  // Song 0 starts soon after 17.2 s and ends near 21.5 s, while the credits are open from 19 s to
  // 25 s.
  const SimRun r = run(plan, {{17, "down"}, {17.2, "enter"}, {19, "c"}, {25, "c"}, {28, "esc"}}, frames, &a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(loaded_songs(r), (std::vector<std::string>{"youreyes.xm", "eastern.xm"}));
  const Event* load = nullptr;
  for (const Event& e : r.log)
    if (e.name == "module_load" && e.text("file") == "eastern.xm") load = &e;
  ASSERT_NE(load, nullptr);
  // The load sits between stop and start with no volume and no flip: neither title slide runs
  // under the credits.
  EXPECT_EQ(song_control(between(r, 21000, 24500)),
            (std::vector<std::string>{"play_stop", "load eastern.xm", "play_start"}));

  // The title bar after the credits close: that of song 1, as when song 1 is started by Enter.
  const SimRun ref = run(plan, {{17, "down"}, {17.2, "down"}, {17.4, "enter"}, {28, "esc"}}, frames, &b);
  const std::vector<uint8_t> shown = disktest::read_frame(disktest::frame_path(a.file("frames"), 1900));
  const std::vector<uint8_t> want = disktest::read_frame(disktest::frame_path(b.file("frames"), 1900));
  ASSERT_EQ(shown.size(), 320u * 400 * 3);
  ASSERT_EQ(want.size(), shown.size());
  // Only the title bar's 28 rows are compared. The two runs press the arrows differently, so the
  // buttons below are not expected to match.
  EXPECT_TRUE(std::equal(shown.begin(), shown.begin() + 320 * 28 * 3, want.begin()));
}

TEST(Advance, WithTheInfoPanelOpenTheNextSongsInfoReplacesIt) {
  disktest::DiskPlan plan = long_songs();
  plan.songs[0] = disktest::song_module(2);  // ends 3.84 s after it starts
  const std::vector<std::string> frames = {"--frames", "1752", "--out", "frames"};
  disktest::TempDir a, b;
  // The info panel opens at 19 s and song 0 ends near 21.5 s. Retrace 1752, at about 25 s, shows
  // what stands there after the change and before Esc.
  const SimRun r = run(plan, {{17, "down"}, {17.2, "enter"}, {19, "space"}, {27, "esc"}}, frames, &a);
  EXPECT_EQ(loaded_songs(r), (std::vector<std::string>{"youreyes.xm", "eastern.xm"}));
  // As if song 1 had been started by Enter and its info opened: the same title and panel.
  const SimRun ref =
      run(plan, {{17, "down"}, {17.2, "down"}, {17.4, "enter"}, {19, "space"}, {27, "esc"}}, frames, &b);
  const std::vector<uint8_t> shown = disktest::read_frame(disktest::frame_path(a.file("frames"), 1752));
  const std::vector<uint8_t> want = disktest::read_frame(disktest::frame_path(b.file("frames"), 1752));
  ASSERT_EQ(shown.size(), 320u * 400 * 3);
  ASSERT_EQ(want.size(), shown.size());
  // Rows 0..291 cover the title bar and the whole panel, ending just above the divider at row 292.
  // The buttons are erased while the panel is open, so the different highlights of the two runs do
  // not matter here.
  EXPECT_TRUE(std::equal(shown.begin(), shown.begin() + 320 * 292 * 3, want.begin()));
}

}  // namespace
