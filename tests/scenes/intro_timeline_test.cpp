// The whole intro in time with its music, on the simulated PC: when each step begins, the
// screen it ends on, and that Esc matters to the waits for the music and the fly-in alone.
#include <algorithm>

#include "display/blit.h"
#include "intro_fixture.h"
#include "scenes/intro.h"
#include "scenes/menu_screen.h"

namespace introtest {
namespace {

using disktest::art;

// The machine at the beginning of a retrace, as the frame before it left it.
struct Record {
  uint64_t retrace = 0;
  pc::VideoMode mode = pc::VideoMode::text;
  int16_t position = 0;
  uint16_t row = 0;
  uint16_t latched = 0;
  std::array<uint8_t, 768> dac{};
  uint64_t planes = 0;
  bool operator==(const Record&) const = default;
};

uint64_t planes_hash() {
  uint64_t h = 0;
  for (const auto& plane : pc::vga().planes) h = h * 31 + hash_bytes(plane.data(), plane.size());
  return h;
}

// The reading has not gone beyond (position, row).
bool not_past(const Record& r, int position, int row) {
  return r.position < position || (r.position == position && r.row <= row);
}

struct Timeline {
  std::vector<Record> records;
  uint64_t retraces_at_end = 0;
  std::vector<resources::SongButton> buttons;
  size_t step1 = 0, step2 = 0, step3 = 0;  // indexes of the first record of each step
};

class IntroTimeline : public IntroTest {
 protected:
  // Runs the intro to its end with `module` playing; `esc` says what port 60h reads at retrace n.
  Timeline run(const disktest::ModulePlan& module, std::function<uint8_t(uint64_t)> esc = nullptr,
               const sim::Options& options = {}) {
    boot(options);
    play(module);
    Timeline t;
    spy_->on_retrace = [&](uint64_t n) {
      const pc::VgaModel& v = pc::vga();
      t.records.push_back(
          {n, v.mode, music::song_position(), music::pattern_row(), v.latched_start, v.dac, planes_hash()});
    };
    if (esc) spy_->port60 = [&](uint8_t) { return esc(spy_->retraces()); };
    scenes::run_intro(100);
    spy_->on_retrace = nullptr;
    spy_->port60 = nullptr;
    t.retraces_at_end = spy_->retraces();
    t.buttons.assign(resources::song_buttons.begin(), resources::song_buttons.end());

    const auto& r = t.records;
    const std::array<uint8_t, 768> white = dac_of(pb().white_palette);
    auto find = [&r](size_t from, auto pred) {
      size_t i = from;
      while (i < r.size() && !pred(r[i])) ++i;
      return i;
    };
    t.step1 = find(0, [](const Record& x) { return x.mode == pc::VideoMode::mode13h; });
    const size_t coloured = find(t.step1, [&white](const Record& x) { return x.dac != white; });
    t.step2 = find(coloured, [&white](const Record& x) { return x.dac == white; });
    t.step3 = find(t.step2, [](const Record& x) { return x.latched == 32000; });
    EXPECT_LT(t.step3, r.size()) << "the intro did not reach its third step";
    return t;
  }

  // The intro with the test disk's music and no key, run once for the whole program.
  const Timeline& baseline() {
    static Timeline t;
    static bool done = false;
    if (!done) {
      t = run(disktest::intro_module());
      done = true;
    }
    return t;
  }

  // Both pages hold the finished menu screen; the DAC the menu palette; the buttons at `rest`.
  void expect_menu_screen(const int rest[6]) {
    std::vector<uint8_t> want(art().menu_background);
    want.resize(320 * 400, 0);
    std::copy(rs().title_work, rs().title_work + 320 * 28, want.begin());
    for (int i = 0; i < 6; ++i) {
      const resources::SongButton& b = resources::song_buttons[size_t(i)];
      for (int r = 0; r < 24; ++r)
        for (int c = 0; c < b.width; ++c)
          if (uint8_t v = b.normal_image[r * b.width + c]; v && rest[i] + c >= 0 && rest[i] + c < 320)
            want[size_t(b.y + r) * 320 + size_t(rest[i] + c)] = v;
    }
    const std::vector<uint8_t>& strip = art().divider_strip;
    for (int x0 = -350; x0 <= -18; x0 += 2)  // every position of the slide; colour 0 keeps the old
      for (int y = 0; y < 8; ++y)
        for (int c = 0; c < 350; ++c)
          if (uint8_t v = strip[size_t(y) * 350 + size_t(c)]; v && x0 + c >= 0 && x0 + c < 320)
            want[size_t(292 + y) * 320 + size_t(x0 + c)] = v;
    std::copy(art().footer_picture.begin(), art().footer_picture.end(), want.begin() + 300 * 320);

    for (int page = 0; page < 2; ++page) {
      const std::vector<uint8_t> got = page_pixels(page);
      for (int y = 0; y < 400; ++y)
        if (!std::equal(got.begin() + y * 320, got.begin() + (y + 1) * 320, want.begin() + y * 320)) {
          ADD_FAILURE() << "page " << page << " differs from the menu screen at row " << y;
          break;
        }
    }
    EXPECT_EQ(pc::vga().dac, dac_of(pb().menu_palette));
    const uint16_t shown = pc::vga().start_address();
    ASSERT_TRUE(shown == 0 || shown == 0x8000);
    EXPECT_EQ(display::draw_page, shown == 0 ? 1u : 0u) << "draw_page names the page not shown";

    std::vector<uint8_t> title(rs().title_work, rs().title_work + 8960);
    scenes::compose_title(*resources::song_titles[6]);
    EXPECT_TRUE(std::equal(title.begin(), title.end(), rs().title_work)) << "the no-song title";
  }
};

const int kRest[6] = {93, 47, 71, 44, 24, 62};

TEST_F(IntroTimeline, FirstThreeStepsBeginAtTheirSongPointsAndTheRestFollowAtOnce) {
  const Timeline& t = baseline();
  const auto& r = t.records;
  ASSERT_LT(t.step3, r.size());

  // Text mode, the greeting still up, until the music reaches (1, 0).
  ASSERT_GT(t.step1, 0u);
  for (size_t i = 0; i < t.step1; ++i) {
    EXPECT_EQ(r[i].mode, pc::VideoMode::text);
    EXPECT_TRUE(not_past(r[i], 1, 0)) << "retrace " << r[i].retrace;
  }
  EXPECT_EQ(std::make_pair(r[t.step1].position, r[t.step1].row), std::make_pair(int16_t(1), uint16_t(0)));
  EXPECT_EQ(std::make_pair(r[t.step2].position, r[t.step2].row), std::make_pair(int16_t(1), uint16_t(31)));
  EXPECT_EQ(std::make_pair(r[t.step3].position, r[t.step3].row), std::make_pair(int16_t(2), uint16_t(0)));
  EXPECT_TRUE(not_past(r[t.step2 - 1], 1, 31));
  EXPECT_TRUE(not_past(r[t.step3 - 1], 2, 0));

  // Each zoom is 128 frames, the first over before the music reaches (1, 31).
  EXPECT_GE(r[t.step2].retrace - r[t.step1].retrace, 128u);
  EXPECT_EQ(r[t.step1 + 128].dac, dac_of(pb().zoom_palette_1));
  // From the footer's first frame on no step waits: 100 + 100 + 167 + 28 + 295 frames, one a retrace.
  EXPECT_EQ(t.retraces_at_end - r[t.step3].retrace, 689u);

  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(t.buttons[size_t(i)].rect,
              display::make_sprite_rect(kRest[i], t.buttons[size_t(i)].y, t.buttons[size_t(i)].width, 24));
}

TEST_F(IntroTimeline, EndsOnTheFinishedMenuScreen) {
  run(disktest::intro_module());
  expect_menu_screen(kRest);
  EXPECT_FALSE(music::player_finished()) << "the intro music plays on into the menu";
}

// What port 60h reads at retrace n, relative to the retrace of the footer's first frame.
struct EscPattern {
  const char* name;
  uint8_t (*code)(int64_t n_from_footer);
};

class EscBeforeTheFlyIn : public IntroTimeline, public ::testing::WithParamInterface<EscPattern> {};

TEST_P(EscBeforeTheFlyIn, ChangesNothing) {
  const Timeline& base = baseline();
  ASSERT_LT(base.step3, base.records.size());
  const int64_t footer = int64_t(base.records[base.step3].retrace);
  // The title's drop ends on the footer's retrace + 394; the fly-in tests Esc right after it.
  // The waits for the music look at no key either: the patterns run from the start.
  const int64_t last_title_frame = 393;
  auto code = GetParam().code;
  const Timeline t = run(disktest::intro_module(), [=](uint64_t n) {
    const int64_t k = int64_t(n) - footer;
    return k <= last_title_frame ? code(k) : uint8_t(0x81);
  });
  ASSERT_EQ(t.records.size(), base.records.size());
  for (size_t i = 0; i < t.records.size(); ++i)
    ASSERT_EQ(t.records[i], base.records[i]) << "retrace " << base.records[i].retrace;
  EXPECT_EQ(t.retraces_at_end, base.retraces_at_end);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t.buttons[size_t(i)].rect, base.buttons[size_t(i)].rect);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, EscBeforeTheFlyIn,
    ::testing::Values(
        EscPattern{"HeldThroughout", [](int64_t) { return uint8_t(1); }},
        EscPattern{"PressedAndReleasedEveryFrame", [](int64_t k) { return uint8_t(k % 2 ? 1 : 0x81); }},
        // a short press in the first wait, each zoom, the drop, the fade, the slide and the title
        EscPattern{"TappedInEachStep",
                   [](int64_t k) {
                     for (int64_t at : {-600, -320, -150, 50, 150, 280, 385})
                       if (k >= at && k < at + 3) return uint8_t(1);
                     return uint8_t(0x81);
                   }}),
    [](const ::testing::TestParamInfo<EscPattern>& p) { return std::string(p.param.name); });

// Music so fast that every song point has gone by when its wait begins: the intro still runs
// every step, each right after the one before, and ends on the menu screen.
class TooFastMusic : public IntroTimeline, public ::testing::WithParamInterface<disktest::ModulePlan> {};

TEST_P(TooFastMusic, NeverHangsTheIntro) {
  sim::Options o;
  o.until_s = 120;  // a wait that never ends fails the test instead of hanging it
  const Timeline t = run(GetParam(), nullptr, o);
  ASSERT_LT(t.step1, t.records.size());
  // 128 + 128 zoom frames, then the 690 frames from the footer on.
  EXPECT_EQ(t.retraces_at_end - t.records[t.step1].retrace, 128u + 128u + 689u);
  expect_menu_screen(kRest);
}

disktest::ModulePlan fast(std::vector<uint16_t> rows) {
  disktest::ModulePlan m;
  m.rows = std::move(rows);
  m.speed = 1;
  m.tempo = 255;
  return m;
}

INSTANTIATE_TEST_SUITE_P(Modules, TooFastMusic,
                         ::testing::Values(fast({8, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
                                                 64}),          // points go by
                                           fast({8, 32, 32})),  // the song is over before (2, 0)
                         [](const ::testing::TestParamInfo<disktest::ModulePlan>& p) {
                           return p.index == 0 ? std::string("PointsGoBy") : std::string("SongOverFirst");
                         });

}  // namespace
}  // namespace introtest
