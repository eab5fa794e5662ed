// The intro's scenes one by one, frame by frame, on the simulated PC.
#include <algorithm>

#include "display/blit.h"
#include "display/zoom.h"
#include "intro_fixture.h"
#include "scenes/intro.h"

namespace introtest {
namespace {

using disktest::art;
using resources::song_buttons;

// --- the zoom ---------------------------------------------------------------------------------

struct ZoomFrame {
  uint64_t retrace = 0;
  uint64_t picture = 0;  // hash of the mode 13h screen
  std::array<uint8_t, 768> dac{};
};

TEST_F(IntroTest, ZoomDrawsEveryFrameAtItsScaleUnderItsFadeStep) {
  const display::Palette& start = pb().white_palette;
  const display::Palette& end = pb().zoom_palette_2;
  const uint8_t* picture = rs().zoom_picture_2;
  display::set_video_mode(display::kMode13h);

  // What each frame must show: the zoom at 0x3FFF + 384 i, the colours i + 1 steps from white.
  std::vector<uint64_t> want_picture;
  std::vector<std::array<uint8_t, 768>> want_dac;
  {
    std::vector<int32_t> current(768), step(768);
    display::FadeRamp ramp{0, 768, current.data(), step.data()};
    display::fade_ramp_init(ramp, start, end, 0, 768, 128);
    for (int i = 0; i < 128; ++i) {
      display::zoom_blit(picture, 0x3FFF + 384u * uint32_t(i));
      want_picture.push_back(hash_bytes(mode13h_pixels().data(), 64000));
      display::fade_ramp_step(ramp);
      want_dac.push_back(pc::vga().dac);
    }
  }
  ASSERT_EQ(want_dac.back(), dac_of(end));
  ASSERT_NE(want_picture.front(), want_picture[1]);

  std::vector<ZoomFrame> seen;  // the machine at each retrace: the frame before it complete
  spy_->on_retrace = [&](uint64_t n) {
    seen.push_back({n, hash_bytes(mode13h_pixels().data(), 64000), pc::vga().dac});
  };
  const uint64_t dac_writes_before = pc::bus_log().dac_data_writes;
  scenes::zoom_scene(start, end, picture, 128);
  spy_->on_retrace = nullptr;
  seen.push_back({spy_->retraces() + 1, hash_bytes(mode13h_pixels().data(), 64000), pc::vga().dac});

  // The first retrace shows the cleared screen under white; then one frame a retrace.
  ASSERT_EQ(seen.size(), 129u);
  EXPECT_EQ(seen[0].dac, dac_of(start));
  std::vector<uint8_t> black(64000, 0);
  EXPECT_EQ(seen[0].picture, hash_bytes(black.data(), black.size()));
  for (int i = 0; i < 128; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(seen[size_t(i) + 1].retrace, seen[0].retrace + uint64_t(i) + 1);
    EXPECT_EQ(seen[size_t(i) + 1].picture, want_picture[size_t(i)]);
    EXPECT_EQ(seen[size_t(i) + 1].dac, want_dac[size_t(i)]);
  }
  // The start palette once, then 128 fade steps of all 256 entries.
  EXPECT_EQ(pc::bus_log().dac_data_writes - dac_writes_before, 129u * 768u);
}

// --- the footer drop --------------------------------------------------------------------------

TEST_F(IntroTest, FooterDropsByTheStartAddressOneStepAFrame) {
  display::set_video_mode(display::kMode13h);
  display::zoom_blit(rs().zoom_picture_1, 0xFE7F);  // what the zoom leaves in memory
  display::enter_unchained_mode();

  const std::vector<uint8_t>& footer = art().footer_picture;
  std::vector<uint16_t> latched;
  int wrong_screens = 0;
  spy_->on_retrace = [&](uint64_t) {
    const uint16_t start = pc::vga().latched_start;
    latched.push_back(start);
    // The screen's line L shows memory row top + L: the footer (rows 300 to 399 of page 0) where
    // that row holds it, black everywhere else.
    const std::vector<uint8_t> screen = screen_pixels();
    const int top = start / 80;
    for (int line = 0; line < 400; ++line) {
      const int row = top + line;
      const uint8_t* got = &screen[size_t(line) * 320];
      const bool ok = row >= 300 && row < 400 ? std::equal(got, got + 320, &footer[size_t(row - 300) * 320])
                                              : std::all_of(got, got + 320, [](uint8_t p) { return p == 0; });
      if (!ok) {
        ++wrong_screens;
        ADD_FAILURE() << "start address " << start << ": line " << line;
        break;
      }
    }
  };
  spy_->start_writes.clear();
  scenes::footer_drop();
  spy_->on_retrace = nullptr;

  std::vector<uint16_t> want = {32000};
  for (int n = 1; n <= 397; n += 4) want.push_back(uint16_t(32000 - 80 * n));
  want.push_back(0);
  EXPECT_EQ(spy_->start_writes, want);
  ASSERT_EQ(want.size(), 102u);
  EXPECT_EQ(want[1], 31920);
  EXPECT_EQ(want[100], 240);

  // 100 frames, each start address shown for exactly one of them: the first shows only the
  // footer's last line, at the top edge.
  ASSERT_EQ(latched.size(), 100u);
  for (size_t k = 0; k < 100; ++k) EXPECT_EQ(latched[k], want[k]) << "frame " << k;
  EXPECT_EQ(wrong_screens, 0);

  // Both pages: the background above the strip's rows, nothing in them, the footer below.
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const std::vector<uint8_t> p = page_pixels(page);
    EXPECT_TRUE(std::equal(art().menu_background.begin(), art().menu_background.end(), p.begin()));
    EXPECT_TRUE(std::all_of(p.begin() + 292 * 320, p.begin() + 300 * 320, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(footer.begin(), footer.end(), p.begin() + 300 * 320));
  }
  EXPECT_EQ(pc::vga().start_address(), 0);
  EXPECT_EQ(display::draw_page, 0u);
  EXPECT_EQ(pc::vga().dac, dac_of(pb().menu_palette_dark));
}

// --- the divider ------------------------------------------------------------------------------

// The strip's rows after the strip was drawn at each x of `xs` over black.
std::vector<uint8_t> divider_rows_after(const std::vector<int>& xs) {
  std::vector<uint8_t> rows(320 * 8, 0);
  const std::vector<uint8_t>& strip = art().divider_strip;
  for (int x0 : xs)
    for (int y = 0; y < 8; ++y)
      for (int c = 0; c < 350; ++c) {
        const int x = x0 + c;
        const uint8_t v = strip[size_t(y) * 350 + size_t(c)];
        if (x >= 0 && x < 320 && v) rows[size_t(y) * 320 + size_t(x)] = v;
      }
  return rows;
}

std::vector<uint8_t> rows_of(const std::vector<uint8_t>& page, int first, int count) {
  return {page.begin() + first * 320, page.begin() + (first + count) * 320};
}

TEST_F(IntroTest, DividerSlidesInTwoPixelsAFrameIntoBothPages) {
  menu_pages();
  display::show_page(0);
  std::vector<std::vector<uint8_t>> frames;  // page 0's strip rows as each frame left them
  spy_->on_retrace = [&](uint64_t) { frames.push_back(rows_of(page_pixels(0), 292, 8)); };
  spy_->start_writes.clear();
  scenes::divider_slide();
  spy_->on_retrace = nullptr;
  frames.push_back(rows_of(page_pixels(0), 292, 8));

  ASSERT_EQ(frames.size(), 168u);
  const std::vector<uint8_t> black(320 * 8, 0);
  EXPECT_EQ(frames[1], black) << "the first frame, at x = -350, draws nothing";
  EXPECT_EQ(frames[2], divider_rows_after({-348})) << "x = -348: the strip's last two columns";
  std::vector<int> xs;
  for (int x = -350; x <= -18; x += 2) xs.push_back(x);
  ASSERT_EQ(xs.size(), 167u);
  EXPECT_EQ(frames.back(), divider_rows_after(xs)) << "the last frame draws at x = -18";
  // The strip's opaque columns of the last position all show.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 320; ++x)
      if (uint8_t v = art().divider_strip[size_t(y) * 350 + size_t(x) + 18]) {
        ASSERT_EQ(frames.back()[size_t(y) * 320 + size_t(x)], v);
      }

  EXPECT_EQ(rows_of(page_pixels(1), 292, 8), frames.back());
  EXPECT_TRUE(spy_->start_writes.empty()) << "page 0 stays on screen";
  EXPECT_EQ(rows_of(page_pixels(0), 0, 292), art().menu_background);
}

// --- the fly-in -------------------------------------------------------------------------------

// `page` shows button i at x over the menu background in the button's rows.
void expect_button_at(const std::vector<uint8_t>& page, int i, int x) {
  const resources::SongButton& b = song_buttons[size_t(i)];
  const uint8_t* image = b.normal_image;
  for (int r = 0; r < 24; ++r)
    for (int sx = 0; sx < 320; ++sx) {
      const int y = b.y + r;
      uint8_t want = art().menu_background[size_t(y) * 320 + size_t(sx)];
      const int c = sx - x;
      if (c >= 0 && c < b.width && image[r * b.width + c]) want = image[r * b.width + c];
      if (page[size_t(y) * 320 + size_t(sx)] != want) {
        ADD_FAILURE() << "button " << i << " is not at x " << x << ": row " << y << " column " << sx;
        return;
      }
    }
}

int flight_x_at(int i, int frame) {
  return song_buttons[size_t(i)].start_x + frame * song_buttons[size_t(i)].step_x;
}

TEST_F(IntroTest, FlyInMovesEveryButtonOnePixelAFrameToItsRest) {
  menu_pages();
  const std::vector<int> chosen = {0, 1, 19, 22, 70, 150, 293};
  std::map<int, std::vector<uint8_t>> drawn;  // frame -> the page it drew, as it left it
  int records = 0;
  spy_->on_retrace = [&](uint64_t) {
    const int frame = records++ - 1;  // this retrace follows frame `frame`
    if (std::find(chosen.begin(), chosen.end(), frame) != chosen.end()) drawn[frame] = page_pixels(frame % 2);
  };
  scenes::button_fly_in();
  spy_->on_retrace = nullptr;

  EXPECT_EQ(records, 295);
  for (int frame : chosen) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    ASSERT_TRUE(drawn.count(frame));
    for (int i = 0; i < 6; ++i) expect_button_at(drawn[frame], i, flight_x_at(i, frame));
  }
  const int rest[6] = {93, 47, 71, 44, 24, 62};
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const std::vector<uint8_t> p = page_pixels(page);
    for (int i = 0; i < 6; ++i) expect_button_at(p, i, rest[i]);
    EXPECT_EQ(rows_of(p, 0, 40), rows_of(art().menu_background, 0, 40));
  }
  for (int i = 0; i < 6; ++i) {
    const resources::SongButton& b = song_buttons[size_t(i)];
    EXPECT_EQ(b.rect, display::make_sprite_rect(rest[i], b.y, b.width, 24)) << "button " << i;
    EXPECT_EQ(rest[i], flight_x_at(i, 294));
  }
  // 295 frames from draw page 0: the last drew page 0 and shows it from the next retrace.
  EXPECT_EQ(pc::vga().start_address(), 0);
  EXPECT_EQ(display::draw_page, 1u);
}

TEST_F(IntroTest, FlyInFirstTwoFramesEraseNothing) {
  menu_pages();
  // A colour of its own under the buttons, which any erase would replace by the background.
  constexpr uint8_t kMarker = 0xEE;
  std::vector<uint8_t> marker(320 * 224, kMarker);
  for (uint32_t page : display::page_base)
    display::copy_to_planar(marker.data(), page + 40 * 80, uint32_t(marker.size()));

  std::vector<std::vector<uint8_t>> drawn;
  spy_->on_retrace = [&](uint64_t) {
    const size_t frame = drawn.size();  // 0: before frame 0
    drawn.push_back(frame >= 1 && frame <= 2 ? page_pixels(int(frame - 1) % 2) : std::vector<uint8_t>{});
  };
  scenes::button_fly_in();
  spy_->on_retrace = nullptr;

  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const std::vector<uint8_t>& p = drawn[size_t(frame) + 1];
    for (int i = 0; i < 6; ++i) {
      const resources::SongButton& b = song_buttons[size_t(i)];
      const int x = flight_x_at(i, frame);
      for (int r = 0; r < 24; ++r)
        for (int sx = 0; sx < 320; ++sx) {
          const int c = sx - x;
          const bool ink = c >= 0 && c < b.width && b.normal_image[r * b.width + c];
          const uint8_t want = ink ? b.normal_image[r * b.width + c] : kMarker;
          ASSERT_EQ(p[size_t(b.y + r) * 320 + size_t(sx)], want)
              << "button " << i << " row " << r << " x " << sx;
        }
    }
  }
}

// Esc held once `k` frames are drawn.
class FlyInEsc : public IntroTest, public ::testing::WithParamInterface<int> {};

TEST_P(FlyInEsc, LeavesBothPagesShowingTheLastFrameDrawn) {
  const int k = GetParam();
  menu_pages();
  const std::vector<uint8_t> page0 = page_pixels(0), page1 = page_pixels(1);
  const uint64_t retraces_before = spy_->retraces();
  spy_->start_writes.clear();
  spy_->port60 = [&](uint8_t) { return spy_->start_writes.size() >= size_t(k) ? uint8_t(1) : uint8_t(0x81); };
  scenes::button_fly_in();

  EXPECT_EQ(spy_->start_writes.size(), size_t(k));
  if (k == 0) {
    EXPECT_EQ(spy_->retraces(), retraces_before) << "no frame, not even a retrace wait";
    EXPECT_EQ(page_pixels(0), page0);
    EXPECT_EQ(page_pixels(1), page1);
    for (const resources::SongButton& b : song_buttons) EXPECT_EQ(b.rect, display::SpriteRect{});
    return;
  }
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const std::vector<uint8_t> p = page_pixels(page);
    for (int i = 0; i < 6; ++i) expect_button_at(p, i, flight_x_at(i, k - 1));
  }
  for (int i = 0; i < 6; ++i) {
    const resources::SongButton& b = song_buttons[size_t(i)];
    EXPECT_EQ(b.rect, display::make_sprite_rect(flight_x_at(i, k - 1), b.y, b.width, 24));
  }
  // The last frame drew page (k - 1) % 2, which the card shows from the next retrace.
  EXPECT_EQ(pc::vga().start_address(), ((k - 1) % 2) * 0x8000);
  EXPECT_EQ(display::draw_page, uint32_t(k % 2));
}

INSTANTIATE_TEST_SUITE_P(AfterFrames, FlyInEsc, ::testing::Values(0, 1, 2, 23, 294));

// --- waiting for the music --------------------------------------------------------------------

struct WaitCase {
  const char* what;
  disktest::ModulePlan module;
  int16_t position;
  uint16_t row;
  int16_t want_position;  // the reading the wait returns on (-1: the song is over)
  uint16_t want_row;
  double pump_first_s = 0;  // how long the music plays before the wait begins
  bool at_once = false;     // returns on its first test, with no time passing
};

class WaitSongPoint : public IntroTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitSongPoint, ReturnsAtThePointOrAtTheFirstReadingPastIt) {
  const WaitCase& c = GetParam();
  boot([] {
    sim::Options o;
    o.until_s = 60;  // a wait that never ends fails the test instead of hanging it
    return o;
  }());
  play(c.module);
  for (double t = 0; t < c.pump_first_s; t += 0.01) {
    music::sound_update();
    pc::pause_ms(10);
  }
  const int16_t position_before = music::song_position();
  const uint16_t row_before = music::pattern_row();
  const uint64_t time_before = pc::time_us();
  ASSERT_NO_THROW(scenes::wait_song_point(c.position, c.row));
  if (c.at_once) {
    EXPECT_TRUE(position_before > c.position || (position_before == c.position && row_before > c.row))
        << "the music had gone past the point";
    EXPECT_EQ(pc::time_us(), time_before);
    EXPECT_EQ(music::song_position(), position_before);
    EXPECT_EQ(music::pattern_row(), row_before);
  } else if (c.want_position < 0) {
    EXPECT_TRUE(music::player_finished());
  } else {
    EXPECT_EQ(music::song_position(), c.want_position);
    EXPECT_EQ(music::pattern_row(), c.want_row);
  }
}

disktest::ModulePlan module(std::vector<uint16_t> rows, uint16_t speed, uint16_t tempo) {
  disktest::ModulePlan m;
  m.rows = std::move(rows);
  m.speed = speed;
  m.tempo = tempo;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitSongPoint,
    ::testing::Values(WaitCase{"reached exactly", module({8, 64, 64}, 4, 125), 1, 31, 1, 31, 0},
                      WaitCase{"a row that does not exist: the next entry", module({8, 8, 64}, 4, 125), 1, 31,
                               2, 0, 0},
                      WaitCase{"an entry already passed when the wait begins", module({8, 64, 64}, 1, 255), 1,
                               0, 0, 0, 1.0, true},
                      WaitCase{"a row of the entry playing already passed", module({8, 64, 64}, 1, 255), 1, 4,
                               0, 0, 0.3, true},
                      WaitCase{"the song ends first", module({8, 8}, 4, 125), 2, 0, -1, 0, 0}),
    [](const ::testing::TestParamInfo<WaitCase>& p) {
      std::string n = p.param.what;
      std::replace_if(
          n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return n;
    });

}  // namespace
}  // namespace introtest
