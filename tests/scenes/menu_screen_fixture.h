#pragma once
// The menu screen as the intro leaves it, on a simulated PC in this process: resources made up
// by the test (random pictures and fonts, fonts followed by set bits so that a read past their
// end would show as ink), both pages showing the buttons view, and a host in front of the PC
// that reports every retrace that begins.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "common/forwarding_host.h"
#include "display/blit.h"
#include "display/palette.h"
#include "display/video.h"
#include "music/music.h"
#include "platform/pc.h"
#include "platform/sim/sim_host.h"
#include "resources/resources.h"
#include "resources/tables.h"
#include "scenes/menu_screen.h"

namespace menutest {

// The button the program flow would have highlighted (-1: none), handed to the calls that draw
// the buttons.
inline int32_t g_selected = -1;

// Forwards to the simulated PC; once a retrace wait returns (or a pause has passed a retrace)
// it reports the retrace, before the program draws anything more.
class RetraceSpy final : public testhost::ForwardingHost {
 public:
  explicit RetraceSpy(sim::SimHost& inner) : ForwardingHost(inner), seen_(inner.retraces()) {}
  std::function<void(uint64_t n)> on_retrace;

  void pause_ms(uint32_t ms) override {
    inner_.pause_ms(ms);
    check();
  }
  void enable_interrupts() override {
    inner_.enable_interrupts();
    check();
  }

 private:
  void check() {
    const uint64_t n = inner_.retraces();
    if (n == seen_) return;
    seen_ = n;
    if (on_retrace) on_retrace(n);
  }
  uint64_t seen_;
};

using Picture = std::vector<uint8_t>;              // 320 pixels a row
enum class View { buttons, info, credits, bare };  // bare: the background with no buttons

constexpr int kTrailingInk = 64;  // set bytes after each font

class MenuScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options o;
    o.console_to_stdout = false;
    sim_ = std::make_unique<sim::SimHost>(o);
    sim_->install();
    spy_ = std::make_unique<RetraceSpy>(*sim_);
    pc::install_host(spy_.get());
    make_resources();
    build_screen();
  }
  void TearDown() override {
    pc::bus_log().recording = false;
    spy_->on_retrace = nullptr;
    sim_->finish(0);
    pc::install_host(sim_.get());
    resources::resource_set = {};
    for (resources::SongButton& b : resources::song_buttons) b.rect = b.rect_prev = b.rect_prev2 = {};
    g_selected = -1;
    display::draw_page = 0;
  }

  // --- the test's resources --------------------------------------------------------------------
  std::vector<uint8_t> fill(size_t n, int lo, int hi) {
    std::vector<uint8_t> v(n);
    std::uniform_int_distribution<int> d(lo, hi);
    for (auto& b : v) b = uint8_t(d(rng_));
    return v;
  }
  void make_resources() {
    resources::ResourceSet& r = resources::resource_set;
    // picture colours stay below the inks 190 and 191
    menu_background_ = fill(resources::kMenuBytes + 16, 1, 120);
    title_background_ = fill(resources::kTitleBytes, 1, 120);
    title_work_.assign(resources::kTitleBytes, 0);
    panel_work_.assign(resources::kPanelBytes, 0);
    big_font_ = fill(resources::kBigFontBytes, 0, 255);
    big_font_.resize(resources::kBigFontBytes + kTrailingInk, 0xFF);
    small_font_ = fill(resources::kSmallFontBytes, 0, 255);
    small_font_.resize(resources::kSmallFontBytes + kTrailingInk, 0xFF);
    for (int k = 0; k < 6; ++k) info_texts_[k] = fill(resources::kInfoTextBytes, 0, 33);
    credits_text_ = fill(resources::kCreditsBytes, 0, 26);
    // normal images in colours 130 + i, highlighted ones in 140 + i, both with the same
    // quarter of their pixels transparent (each is drawn over the other)
    button_images_.assign(resources::kButtonBytes, 0);
    std::uniform_int_distribution<int> quarter(0, 3);
    uint32_t offset = 0;
    for (int i = 0; i < 6; ++i) {
      resources::SongButton& b = resources::song_buttons[size_t(i)];
      for (int32_t k = 0; k < b.image_size; ++k) {
        const bool opaque = quarter(rng_) != 0;
        button_images_[offset + uint32_t(k)] = opaque ? uint8_t(130 + i) : 0;
        button_images_[resources::kHighlightOffset + offset + uint32_t(k)] = opaque ? uint8_t(140 + i) : 0;
      }
      b.normal_image = button_images_.data() + offset;
      b.highlight_image = b.normal_image + resources::kHighlightOffset;
      offset += uint32_t(b.image_size);
      // where the fly-in leaves them, at every alignment to 4 and 16 pixels
      b.rect = display::make_sprite_rect(160 - b.width / 2 + 3 * i, b.y, b.width, b.height);
    }
    r.menu_background = menu_background_.data();
    r.title_background = title_background_.data();
    r.title_work = title_work_.data();
    r.panel_work = panel_work_.data();
    r.big_font = big_font_.data();
    r.small_font = small_font_.data();
    for (int k = 0; k < 6; ++k) r.info_texts[k] = info_texts_[k].data();
    r.credits_text = credits_text_.data();
    r.button_images = button_images_.data();

    resources::PaletteBank& p = resources::palette_bank;
    const std::vector<uint8_t> colours = fill(768, 4, 255);  // no entry black
    std::copy(colours.begin(), colours.end(), p.menu_palette.begin());
    p.menu_palette_dark = p.menu_palette;
    std::fill(p.menu_palette_dark.begin() + display::kPanelFirstByte, p.menu_palette_dark.end(), 0);
    g_selected = -1;
  }

  // Both pages: background, the title of song 2, the buttons, and rows 292..399 of their own.
  void build_screen() {
    display::set_video_mode(display::kMode13h);
    display::enter_unchained_mode();
    display::clear_video_memory();
    display::upload_palette(resources::palette_bank.menu_palette);
    scenes::compose_title(*resources::song_titles[2]);
    const std::vector<uint8_t> lower = fill(320 * 108, 0, 255);
    for (int p = 0; p < 2; ++p) {
      const uint32_t base = display::page_base[size_t(p)];
      display::copy_to_planar(menu_background_.data(), base, resources::kMenuBytes);
      display::copy_to_planar(lower.data(), base + 80 * 292, 320 * 108);
      display::copy_to_planar(title_work_.data(), base, resources::kTitleBytes);
      for (const resources::SongButton& b : resources::song_buttons)
        display::blit_sprite(b.normal_image, base, b.rect);
    }
    display::show_page(0);
    display::draw_page = 1;
    display::wait_retrace();
    lower_rows_ = page(0);
    lower_rows_.erase(lower_rows_.begin(), lower_rows_.begin() + 320 * 292);
  }

  // --- reading the screen ----------------------------------------------------------------------
  static Picture page(int p) {
    Picture out(320 * 400);
    for (int i = 0; i < 320 * 400; ++i)
      out[size_t(i)] = pc::vga().planes[size_t(i & 3)][size_t(p * 0x8000 + (i >> 2))];
    return out;
  }
  static Picture shown() {
    Picture out(320 * 400);
    pc::vga().scan_out_indexes(out.data());
    return out;
  }
  static Picture rows(const Picture& pic, int first, int count) {
    return Picture(pic.begin() + 320 * first, pic.begin() + 320 * (first + count));
  }

  // --- what the screen should show, worked out pixel by pixel ---------------------------------
  bool big_ink(int code, int gx, int gy) const {
    return (big_font_[size_t(48 * code + 2 * gy + gx / 8)] >> (7 - gx % 8)) & 1;
  }
  bool small_ink(int code, int gx, int gy) const {
    return (small_font_[size_t(8 * code + gy)] >> (7 - gx % 8)) & 1;
  }
  // Rows 0..27.
  Picture title_bar(const resources::TitleLine& line) const {
    Picture bar(title_background_.begin(), title_background_.end());
    int x = 0;
    for (uint8_t code : line) {
      if (code == 28) {
        x += 8;
        continue;
      }
      if (code < 27)
        for (int gy = 0; gy < 24; ++gy)
          for (int gx = 0; gx < 16; ++gx)
            if (big_ink(code, gx, gy)) bar[size_t(320 * (2 + gy) + x + gx)] = 190;
      x += 16;
    }
    return bar;
  }
  // Rows 28..291.
  Picture panel_area(View view, int song) const {
    Picture area(menu_background_.begin() + 8960, menu_background_.begin() + 93440);
    auto at = [&](int x, int screen_row) -> uint8_t& { return area[size_t(320 * (screen_row - 28) + x)]; };
    if (view == View::buttons)
      for (int i = 0; i < 6; ++i) {
        const resources::SongButton& b = resources::song_buttons[size_t(i)];
        const uint8_t* image = i == g_selected ? b.highlight_image : b.normal_image;
        const int x0 = display::rect_x(b.rect), y0 = display::rect_y(b.rect);
        for (int y = 0; y < b.height; ++y)
          for (int x = 0; x < b.width; ++x)
            if (uint8_t v = image[y * b.width + x]) at(x0 + x, y0 + y) = v;
      }
    if (view == View::info)
      for (int l = 0; l < 6; ++l)
        for (int c = 0; c < 38; ++c) {
          const int code = info_texts_[size_t(song)][size_t(38 * l + c)];
          for (int gy = 0; gy < 8; ++gy)
            for (int gx = 0; gx < 8; ++gx)
              if (code < 34 && small_ink(code, gx, gy)) at(8 + 8 * c + gx, 78 + 15 * l + gy) = 191;
        }
    if (view == View::credits)
      for (int l = 0; l < 8; ++l)
        for (int c = 0; c < 19; ++c) {
          const int code = credits_text_[size_t(19 * l + c)];
          for (int gy = 0; gy < 24; ++gy)
            for (int gx = 0; gx < 16; ++gx)
              if (code < 27 && big_ink(code, gx, gy)) at(8 + 16 * c + gx, 33 + 31 * l + gy) = 191;
        }
    return area;
  }

  // After every operation: both pages alike, rows 292..399 as the intro left them, draw_page
  // naming the page not shown, the menu palette in the DAC, and rows 0..291 as expected.
  void expect_settled(const resources::TitleLine& title, View view, int song, const char* what) {
    expect_settled(title_bar(title), view, song, what);
  }
  void expect_settled(const Picture& bar, View view, int song, const char* what) {
    const Picture p0 = page(0), p1 = page(1);
    EXPECT_TRUE(p0 == p1) << what << ": the pages differ";
    EXPECT_TRUE(rows(p0, 292, 108) == lower_rows_) << what << ": rows 292..399 changed";
    EXPECT_LE(display::draw_page, 1u) << what;
    EXPECT_EQ(pc::vga().start_address(), (1 - display::draw_page) << 15) << what;
    std::array<uint8_t, 768> dac;
    for (size_t i = 0; i < 768; ++i) dac[i] = uint8_t(resources::palette_bank.menu_palette[i] >> 2);
    EXPECT_EQ(pc::vga().dac, dac) << what;
    EXPECT_TRUE(rows(p0, 0, 28) == bar) << what << ": title bar";
    EXPECT_TRUE(rows(p0, 28, 264) == panel_area(view, song)) << what << ": panel area";
  }

  std::mt19937 rng_{2024};
  std::unique_ptr<sim::SimHost> sim_;
  std::unique_ptr<RetraceSpy> spy_;
  std::vector<uint8_t> menu_background_, title_background_, title_work_, panel_work_, big_font_, small_font_,
      credits_text_, button_images_;
  std::vector<uint8_t> info_texts_[6];
  Picture lower_rows_;
};

}  // namespace menutest
