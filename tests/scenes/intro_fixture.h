#pragma once
// The intro's scenes run in this process on a simulated PC, with a host in front of it that
// sees every retrace begin (and can hold Esc down), the test disk's resources loaded and the
// software-mixed card playing a module of known timing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/forwarding_host.h"
#include "display/video.h"
#include "music/music.h"
#include "platform/pc.h"
#include "platform/sim/sim_host.h"
#include "resources/resources.h"
#include "resources/tables.h"
#include "support/disk_fixture.h"

namespace introtest {

// Forwards to the simulated PC; after every call that can let time pass it reports a retrace
// that has begun meanwhile, before the program can draw anything more.
class SpyHost final : public testhost::ForwardingHost {
 public:
  explicit SpyHost(sim::SimHost& inner) : ForwardingHost(inner), seen_(inner.retraces()) {}

  // Called at the beginning of retrace `n` with the machine as the previous frame left it.
  std::function<void(uint64_t n)> on_retrace;
  // What port 60h reads, given what the keyboard sent; by default the keyboard's own code.
  std::function<uint8_t(uint8_t sent)> port60;
  std::vector<uint16_t> start_writes;  // every start address written, in order
  std::vector<pc::VideoMode> modes;    // every mode set

  uint64_t retraces() const { return inner_.retraces(); }

  bool console_key_waiting() override { return after(inner_.console_key_waiting()); }
  uint8_t console_read_key() override { return after(inner_.console_read_key()); }
  uint8_t keyboard_data_port() override {
    const uint8_t sent = inner_.keyboard_data_port();
    return port60 ? port60(sent) : sent;
  }
  void pause_ms(uint32_t ms) override {
    inner_.pause_ms(ms);
    check();
  }
  uint8_t input_status() override { return after(inner_.input_status()); }
  void mode_set(pc::VideoMode m) override {
    modes.push_back(m);
    inner_.mode_set(m);
  }
  void log(const char* event, std::initializer_list<pc::LogField> fields) override {
    if (std::string(event) == "start_address")
      for (const pc::LogField& f : fields)
        if (std::string(f.key) == "value") start_writes.push_back(uint16_t(f.number));
    inner_.log(event, fields);
  }

 private:
  template <typename T>
  T after(T value) {
    check();
    return value;
  }
  void check() {
    const uint64_t n = inner_.retraces();
    if (n == seen_) return;
    seen_ = n;
    if (on_retrace) on_retrace(n);
  }
  uint64_t seen_;
};

// One page of the unchained mode as a linear 320 x 400 picture.
std::vector<uint8_t> page_pixels(int page);
// The displayed picture (from the latched start address), palette indexes.
std::vector<uint8_t> screen_pixels();
// The mode 13h screen, 320 x 200.
std::vector<uint8_t> mode13h_pixels();
// The DAC as six-bit values of `palette`.
std::array<uint8_t, 768> dac_of(const display::Palette& palette);
uint64_t hash_bytes(const uint8_t* data, size_t count);

// Each test gets a fresh simulated PC at time 0 with the card open; the resources of the test
// disk are loaded once for the whole program.
class IntroTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override { boot(); }
  void TearDown() override;

  void boot(const sim::Options& options = {});
  void power_off();
  // Loads a module made from `plan` and starts it as the start-up does.
  void play(const disktest::ModulePlan& plan);
  // The song buttons as the start-up leaves them, ready for the fly-in.
  static void prepare_buttons();
  // The unchained mode with the menu background in both pages, page 1 on screen and page 0 to
  // be drawn next: the machine as the title's drop leaves it.
  static void menu_pages();

  static const resources::ResourceSet& rs() { return resources::resource_set; }
  static const resources::PaletteBank& pb() { return resources::palette_bank; }

  std::unique_ptr<sim::SimHost> host_;
  std::unique_ptr<SpyHost> spy_;
  music::Module* module_ = nullptr;
  bool card_open_ = false;
  static disktest::TempDir* dir_;
};

}  // namespace introtest
