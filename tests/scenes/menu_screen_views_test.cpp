// The six transitions between the buttons, info and credits views, walked one after another.
#include <algorithm>
#include <string>

#include "menu_screen_fixture.h"

namespace menutest {
namespace {

using resources::credits_title;
using resources::song_titles;

struct Step {
  const char* name;
  std::function<void()> run;
  const resources::TitleLine* title;  // the title bar after the step
  View from, to;
  int from_song, to_song;  // the info text shown before and after, where one is
  bool erases_buttons;     // the panel area may show the bare background while lit
  uint64_t frames;         // retraces the step waits for
  int selected = -1;       // the highlighted button during the step
};

TEST_F(MenuScreen, TransitionsBetweenTheViews) {
  const Step steps[] = {
      {"open_info_panel", [] { scenes::open_info_panel(2); }, song_titles[2], View::buttons, View::info, 0, 2,
       true, 50},
      {"close_info_panel", [] { scenes::close_info_panel(g_selected); }, song_titles[2], View::info,
       View::buttons, 2, 0, true, 51, 3},
      {"open_credits_panel from the buttons", [] { scenes::open_credits_panel(false); }, &credits_title,
       View::buttons, View::credits, 0, 0, true, 56, 3},
      {"credits_to_info", [] { scenes::credits_to_info(2); }, song_titles[2], View::credits, View::info, 0, 2,
       false, 56, 3},
      {"open_credits_panel from the info panel", [] { scenes::open_credits_panel(true); }, &credits_title,
       View::info, View::credits, 2, 0, false, 56, 3},
      {"close_credits_panel", [] { scenes::close_credits_panel(2, g_selected); }, song_titles[2],
       View::credits, View::buttons, 0, 0, true, 57, 3},
      {"open_info_panel again", [] { scenes::open_info_panel(3); }, song_titles[2], View::buttons, View::info,
       0, 3, true, 50, 3},
      {"refresh_info_panel", [] { scenes::refresh_info_panel(4); }, song_titles[2], View::info, View::info, 3,
       4, false, 50},
      {"close_info_panel again", [] { scenes::close_info_panel(g_selected); }, song_titles[2], View::info,
       View::buttons, 4, 0, true, 51},
      {"open_credits_panel before any song", [] { scenes::open_credits_panel(false); }, &credits_title,
       View::buttons, View::credits, 0, 0, true, 56},
      {"close_credits_panel before any song", [] { scenes::close_credits_panel(-1, g_selected); },
       song_titles[6], View::credits, View::buttons, 0, 0, true, 57},
  };
  for (const Step& s : steps) {
    // While any panel colour is lit the panel area shows the view before until the colours
    // have gone dark, and the view after from then on; where buttons are erased or come back
    // it may show the bare background as well. It is rewritten only in the dark.
    const Picture before = panel_area(s.from, s.from_song);
    g_selected = s.selected;
    const Picture after = panel_area(s.to, s.to_song), bare = panel_area(View::bare, 0);
    bool been_dark = false;
    int lit_frames = 0, unexpected = 0;
    spy_->on_retrace = [&](uint64_t) {
      const auto& dac = pc::vga().dac;
      if (std::all_of(dac.begin() + display::kPanelFirstByte, dac.end(), [](uint8_t c) { return c == 0; })) {
        been_dark = true;
        return;
      }
      ++lit_frames;
      const Picture area = rows(shown(), 28, 264);
      if (area != (been_dark ? after : before) && !(s.erases_buttons && area == bare)) ++unexpected;
    };
    const uint64_t start = sim_->retraces();
    s.run();
    spy_->on_retrace = nullptr;
    EXPECT_EQ(sim_->retraces() - start, s.frames) << s.name;
    EXPECT_GT(lit_frames, 0) << s.name;
    EXPECT_TRUE(been_dark) << s.name;
    EXPECT_EQ(unexpected, 0) << s.name << ": the panel area changed while lit";
    expect_settled(*s.title, s.to, s.to_song, s.name);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace menutest
