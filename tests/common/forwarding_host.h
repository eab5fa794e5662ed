#pragma once
// The simulated PC behind a host of a test's own: every call goes on to the simulated host; a
// test overrides only the calls it watches or changes (a window closed, a retrace spied on,
// what port 60h reads) and calls the forwarding one from its own.
#include "platform/pc.h"
#include "platform/sim/sim_host.h"

namespace testhost {

class ForwardingHost : public pc::Host {
 public:
  explicit ForwardingHost(sim::SimHost& inner) : inner_(inner) {}

  void console_write(const void* bytes, size_t count) override { inner_.console_write(bytes, count); }
  bool console_key_waiting() override { return inner_.console_key_waiting(); }
  uint8_t console_read_key() override { return inner_.console_read_key(); }
  uint8_t keyboard_data_port() override { return inner_.keyboard_data_port(); }
  void pause_ms(uint32_t milliseconds) override { inner_.pause_ms(milliseconds); }
  uint64_t time_us() override { return inner_.time_us(); }
  void disable_interrupts() override { inner_.disable_interrupts(); }
  void enable_interrupts() override { inner_.enable_interrupts(); }
  uint8_t input_status() override { return inner_.input_status(); }
  void mode_set(pc::VideoMode mode) override { inner_.mode_set(mode); }
  void before_start_address_write() override { inner_.before_start_address_write(); }
  void before_mode_set(pc::VideoMode mode) override { inner_.before_mode_set(mode); }
  void log(const char* event, std::initializer_list<pc::LogField> fields) override {
    inner_.log(event, fields);
  }
  void sound_failed(const char* reason) override { inner_.sound_failed(reason); }

 protected:
  sim::SimHost& inner_;
};

}  // namespace testhost
