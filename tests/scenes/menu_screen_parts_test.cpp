// The menu screen's pieces: the title bar's text, slides and swaps frame by frame, the button
// redraw, and glyph codes that lie outside their fonts.
#include <algorithm>
#include <map>

#include "menu_screen_fixture.h"

namespace menutest {
namespace {

using resources::TitleLine;

// A title line with gap codes at the given places and glyph `code` everywhere else.
TitleLine line_with_gaps(uint8_t code, std::initializer_list<int> gaps) {
  TitleLine line;
  line.fill(code);
  for (int g : gaps) line[size_t(g)] = resources::kTitleGapCode;
  return line;
}

TEST_F(MenuScreen, TitleTextAndItsGaps) {
  std::fill(big_font_.begin() + 48 * 5, big_font_.begin() + 48 * 6, 0xFF);  // glyph 5: solid ink
  struct Case {
    TitleLine line;
    std::vector<std::pair<int, int>> ink;  // columns [from, to) inked in rows 2..25
  } cases[] = {
      {line_with_gaps(5, {}), {{0, 320}}},
      {line_with_gaps(5, {0}), {{8, 312}}},
      {line_with_gaps(5, {10}), {{0, 160}, {168, 312}}},
      {line_with_gaps(5, {19}), {{0, 304}}},
      {line_with_gaps(5, {3, 11}), {{0, 48}, {56, 168}, {176, 304}}},
  };
  for (const Case& c : cases) {
    scenes::compose_title(c.line);
    for (int y = 0; y < 28; ++y)
      for (int x = 0; x < 320; ++x) {
        const size_t i = size_t(320 * y + x);
        const bool ink = y >= 2 && y < 26 && std::any_of(c.ink.begin(), c.ink.end(), [x](auto r) {
                           return x >= r.first && x < r.second;
                         });
        ASSERT_EQ(title_work_[i], ink ? 190 : title_background_[i])
            << c.ink.size() << " spans, at " << x << "," << y;
      }
  }
  // any other line, pixel for pixel
  for (int k = 0; k < 8; ++k) {
    scenes::compose_title(resources::title_lines[size_t(k)]);
    EXPECT_TRUE(title_work_ == title_bar(resources::title_lines[size_t(k)])) << "title line " << k;
  }
}

// Codes past the end of a font draw nothing; the set bytes after each font would show if read.
TEST_F(MenuScreen, CodesOutsideTheFontsDrawNothing) {
  for (uint8_t code : std::initializer_list<uint8_t>{27, 29, 100, 255}) {
    TitleLine line;
    line.fill(code);
    scenes::compose_title(line);
    EXPECT_TRUE(title_work_ == title_background_) << "title code " << int(code);
  }
  const Picture ground(menu_background_.begin() + 8960, menu_background_.begin() + 93440);
  for (uint8_t code : std::initializer_list<uint8_t>{34, 35, 255}) {
    std::vector<uint8_t> text(228, code);
    scenes::compose_info(text.data());
    EXPECT_TRUE(panel_work_ == ground) << "info code " << int(code);
  }
  for (uint8_t code : std::initializer_list<uint8_t>{27, 28, 255}) {
    std::vector<uint8_t> text(152, code);
    scenes::compose_credits(text.data());
    EXPECT_TRUE(panel_work_ == ground) << "credits code " << int(code);
  }
  // the last glyph of each font is still drawn
  std::vector<uint8_t> info(228, 33), credits(152, 26);
  info_texts_[0] = info;
  scenes::compose_info(info.data());
  resources::resource_set.info_texts[0] = info_texts_[0].data();
  EXPECT_TRUE(panel_work_ == panel_area(View::info, 0));
  credits_text_ = credits;
  resources::resource_set.credits_text = credits_text_.data();
  scenes::compose_credits(credits_text_.data());
  EXPECT_TRUE(panel_work_ == panel_area(View::credits, 0));
}

TEST_F(MenuScreen, RedrawHighlightsTheSelectedButtonOnly) {
  for (int selected : {-1, 0, 4, 5, -1}) {
    g_selected = selected;
    const uint64_t start = sim_->retraces();
    scenes::redraw_buttons(g_selected);
    EXPECT_EQ(sim_->retraces(), start + 1);
    expect_settled(*resources::song_titles[2], View::buttons, 0, "redraw_buttons");
    // the images carry their button and kind in their colours
    const Picture area = rows(page(1), 28, 264);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(std::count(area.begin(), area.end(), uint8_t(140 + i)) > 0, i == selected)
          << selected << " " << i;
      if (selected >= 0 && i != selected) {
        EXPECT_GT(std::count(area.begin(), area.end(), uint8_t(130 + i)), 0);
      }
    }
  }
}

// What the screen shows in each frame of a slide: the bar moves by a row a frame.
TEST_F(MenuScreen, TitleSlidesFrameByFrame) {
  const Picture old_bar = title_bar(*resources::song_titles[2]);
  const Picture ground(menu_background_.begin(), menu_background_.begin() + 8960);
  std::map<uint64_t, Picture> bars;  // retrace -> rows 0..27 on screen
  std::map<uint64_t, int> volumes;   // retrace -> player_volume as the previous frame left it
  spy_->on_retrace = [&](uint64_t n) {
    bars[n] = rows(shown(), 0, 28);
    volumes[n] = music::player_volume();
  };
  for (int volume : {100, 27}) {
    bars.clear();
    volumes.clear();
    uint64_t start = sim_->retraces();
    scenes::title_slide_out(volume);
    // frame s (shown from the retrace after it): bar rows s..27 on top, the background below;
    // the last frame's page holds the background alone, as the settled pages show
    for (int s = 1; s < 28; ++s) {
      Picture expected = ground;
      std::copy(old_bar.begin() + 320 * s, old_bar.end(), expected.begin());
      ASSERT_TRUE(bars[start + uint64_t(s) + 1] == expected) << "slide out, frame " << s;
    }
    for (int s = 1; s < 28; ++s) EXPECT_EQ(volumes[start + uint64_t(s) + 1], volume / 28 * (28 - s)) << s;
    EXPECT_EQ(music::player_volume(), 0);
    expect_settled(ground, View::buttons, 0, "title_slide_out");  // no bar left

    scenes::compose_title(*resources::song_titles[4]);
    const Picture new_bar = title_bar(*resources::song_titles[4]);
    bars.clear();
    volumes.clear();
    start = sim_->retraces();
    scenes::title_slide_in(volume);
    EXPECT_EQ(volumes[start + 1], volume);  // set before the first frame
    for (int s = 1; s < 28; ++s) {
      Picture expected = ground;
      std::copy(new_bar.end() - 320 * s, new_bar.end(), expected.begin());
      ASSERT_TRUE(bars[start + uint64_t(s) + 1] == expected) << "slide in, frame " << s;
    }
    expect_settled(*resources::song_titles[4], View::buttons, 0, "title_slide_in");

    // put back the title the fixture's pictures expect
    scenes::title_slide_out(volume);
    scenes::compose_title(*resources::song_titles[2]);
    scenes::title_slide_in(volume);
  }
}

// The swaps move the bar as the slides do, with one panel colour step in each frame and the
// music left alone.
TEST_F(MenuScreen, TitleSwapsFadeThePanelColours) {
  const display::Palette& lit = resources::palette_bank.menu_palette;
  const display::Palette& dark = resources::palette_bank.menu_palette_dark;
  const Picture old_bar = title_bar(*resources::song_titles[2]);
  const Picture ground(menu_background_.begin(), menu_background_.begin() + 8960);
  std::map<uint64_t, std::array<uint8_t, 768>> dacs;
  std::map<uint64_t, Picture> bars;
  spy_->on_retrace = [&](uint64_t n) {
    dacs[n] = pc::vga().dac;
    bars[n] = rows(shown(), 0, 28);
  };
  auto panel_value = [](const display::Palette& from, const display::Palette& to, size_t i, int s) {
    const int32_t a = from[i] * 65536, b = to[i] * 65536;
    return uint8_t((a + s * ((b - a + 32768) / 28)) >> 18);
  };
  music::set_player_volume(57);
  uint64_t start = sim_->retraces();
  scenes::title_swap_out(lit, dark);
  for (int s = 1; s < 28; ++s) {
    const auto& dac = dacs[start + uint64_t(s) + 1];
    for (size_t i = 0; i < 768; ++i)
      ASSERT_EQ(dac[i], i < 573 ? lit[i] >> 2 : panel_value(lit, dark, i, s))
          << "swap out, frame " << s << " byte " << i;
    Picture expected = ground;
    std::copy(old_bar.begin() + 320 * s, old_bar.end(), expected.begin());
    ASSERT_TRUE(bars[start + uint64_t(s) + 1] == expected) << "swap out, frame " << s;
  }
  for (size_t i = 573; i < 768; ++i) ASSERT_EQ(pc::vga().dac[i], 0);

  scenes::compose_title(*resources::song_titles[2]);
  dacs.clear();
  start = sim_->retraces();
  scenes::title_swap_in(dark, lit);
  for (int s = 1; s < 28; ++s) {
    const auto& dac = dacs[start + uint64_t(s) + 1];
    for (size_t i = 573; i < 768; ++i)
      ASSERT_EQ(dac[i], panel_value(dark, lit, i, s)) << "swap in, frame " << s;
    Picture expected = ground;
    std::copy(old_bar.end() - 320 * s, old_bar.end(), expected.begin());
    ASSERT_TRUE(bars[start + uint64_t(s) + 1] == expected) << "swap in, frame " << s;
  }
  EXPECT_EQ(music::player_volume(), 57);
  expect_settled(*resources::song_titles[2], View::buttons, 0, "title swaps");
}

}  // namespace
}  // namespace menutest
