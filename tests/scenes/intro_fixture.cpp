/*
 * Brings up the simulated PC for each test and reads its video memory back as linear pictures to
 * compare. boot() installs the host, puts the spy in front and opens the sound card; play() and
 * menu_pages() then add a running module or the menu screen, so they need a booted machine.
 * power_off() undoes this in reverse, while the loaded resources and the temporary folder are
 * shared by the whole program.
 */
#include "intro_fixture.h"
#include "common/music_setup.h"

#include "display/blit.h"

namespace introtest {

disktest::TempDir* IntroTest::dir_ = nullptr;

std::vector<uint8_t> page_pixels(int page) {
  const pc::VgaModel& v = pc::vga();
  std::vector<uint8_t> out(320 * 400);
  const uint32_t base = uint32_t(page) * 0x8000;
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 320; ++x)
      out[size_t(y) * 320 + size_t(x)] =
          v.planes[size_t(x & 3)][(base + uint32_t(y) * 80 + uint32_t(x >> 2)) & 0xFFFF];
  return out;
}

std::vector<uint8_t> screen_pixels() {
  std::vector<uint8_t> out(320 * 400);
  pc::vga().scan_out_indexes(out.data());
  return out;
}

std::vector<uint8_t> mode13h_pixels() {
  const pc::VgaModel& v = pc::vga();
  std::vector<uint8_t> out(64000);
  // The low two address bits pick the plane and are cleared in the offset: address 7 is plane 3,
  // offset 4.
  for (uint32_t a = 0; a < 64000; ++a) out[a] = v.planes[a & 3][a & 0xFFFC];
  return out;
}

std::array<uint8_t, 768> dac_of(const display::Palette& palette) {
  std::array<uint8_t, 768> d{};
  for (size_t i = 0; i < 768; ++i) d[i] = uint8_t(palette[i] >> 2);
  return d;
}

uint64_t hash_bytes(const uint8_t* data, size_t count) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < count; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

void IntroTest::SetUpTestSuite() {
  static bool once = false;
  // Suites derived from this fixture call this again, so the flag keeps the load to a single time.
  if (once) return;
  once = true;
  static disktest::TempDir dir;  // kept for the whole program (modules are written into it), removed at exit
  dir_ = &dir;
  disktest::write_file(dir_->file("quillmar.dat"), disktest::resource_file_bytes());
  resources::load_resources(dir_->file("quillmar.dat").c_str());
  testmusic::register_as_the_program_does();
}

void IntroTest::power_off() {
  // Playback stops before its module is freed, the card closes while the host still exists, and
  // the spy goes before the host it refers to. boot() also comes here on a new fixture, with no
  // module loaded.
  music::play_stop();
  music::free_module(module_);
  module_ = nullptr;
  if (card_open_) music::sound_exit();
  card_open_ = false;
  spy_.reset();
  host_.reset();
}

void IntroTest::boot(const sim::Options& options) {
  // Lets a test boot again with other options after SetUp has already booted.
  power_off();
  sim::Options o = options;
  o.console_to_stdout = false;
  host_ = std::make_unique<sim::SimHost>(o);
  host_->install();
  spy_ = std::make_unique<SpyHost>(*host_);
  // Must follow the host's own install(), so that the spy is the one left installed.
  pc::install_host(spy_.get());
  music::sound_settings.device = 2;
  // A failure returns from here with card_open_ still false, so power_off() skips sound_exit().
  ASSERT_TRUE(music::sound_init());
  card_open_ = true;
  display::draw_page = 0;
  prepare_buttons();
}

void IntroTest::TearDown() { power_off(); }

void IntroTest::play(const disktest::ModulePlan& plan) {
  // The folder outlives each test, so the counter gives each module a file name of its own.
  static int serial = 0;
  const std::string path = dir_->file("module" + std::to_string(serial++) + ".xm");
  disktest::write_file(path, disktest::module_bytes(plan));
  module_ = music::load_module(path.c_str());
  ASSERT_NE(module_, nullptr) << music::load_error();
  music::player_init(module_);
  music::set_channel_count(module_->channel_count);
  music::set_player_volume(100);
  music::play_start();
}

void IntroTest::prepare_buttons() {
  for (resources::SongButton& b : resources::song_buttons) {
    // The buttons are global and keep the positions of an earlier test's flight.
    b.flight_x = b.start_x;
    b.rect = b.rect_prev = b.rect_prev2 = {};
  }
}

void IntroTest::menu_pages() {
  display::set_video_mode(display::kMode13h);
  display::enter_unchained_mode();
  display::clear_video_memory();
  for (uint32_t page : display::page_base)
    display::copy_to_planar(rs().menu_background, page, resources::kMenuBytes);
  display::show_page(1);
  // The card takes up a new start address at a retrace, so page 1 is really on screen only after
  // this wait.
  display::wait_retrace();
  display::draw_page = 0;
}

}  // namespace introtest
