/*
 * Passes the program's port, BIOS, console, time and interrupt calls on to one installed Host, and
 * keeps a VGA model and a bus log in step with them. Port writes and mode sets change the model
 * here, between what the host is told beforehand and what is logged afterwards. install_host() has
 * to run first: apart from outb() and log_event(), the calls that need the host use g_host
 * unchecked.
 */
#include <cstring>

#include "platform/pc.h"

namespace pc {
VgaModel g_vga_model;
BusLog g_bus_log;
namespace {
VgaModel& g_vga = g_vga_model;
Host* g_host = nullptr;
AudioOut* g_audio = nullptr;
MaskHook g_on_disable = nullptr;
MaskHook g_on_enable = nullptr;
}  // namespace

void install_host(Host* h) {
  g_host = h;
  install_disk_files(h);
}
Host& host() { return *g_host; }
void install_audio_out(AudioOut* out) { g_audio = out; }
AudioOut& audio_out() { return *g_audio; }

void set_mask_hooks(MaskHook on_disable, MaskHook on_enable) {
  g_on_disable = on_disable;
  g_on_enable = on_enable;
}
void call_mask_hook(bool disable) {
  MaskHook h = disable ? g_on_disable : g_on_enable;
  if (h) h();
}

void outb(uint16_t port, uint8_t value) {
  // The host is told while the model still holds the old start address; which register the data
  // port means was settled by an earlier index write.
  if (port == kCrtcData && (g_vga.crtc_index == 0x0C || g_vga.crtc_index == 0x0D) && g_host)
    g_host->before_start_address_write();
  if (g_bus_log.recording) g_bus_log.port_log.push_back({port, value, true});
  if (port == kDacData) ++g_bus_log.dac_data_writes;
  g_vga.port_write(port, value);
  if (port == kCrtcData && g_vga.crtc_index == 0x0C && g_host)
    g_host->log("start_address", {{"value", unsigned(g_vga.start_address())}});
}

void outw(uint16_t port, uint16_t value) {
  // Low byte first, so that an index and its data fit in one word: 0x400C sent to 3D4h selects
  // register 0Ch, then puts 40h in 3D5h.
  outb(port, uint8_t(value));
  outb(uint16_t(port + 1), uint8_t(value >> 8));
}

uint8_t inb(uint16_t port) {
  // A port with no model behind it reads as FFh.
  uint8_t v = 0xFF;
  if (port == kInputStatus1) v = g_host->input_status();
  if (g_bus_log.recording) g_bus_log.port_log.push_back({port, v, false});
  return v;
}

void bios_set_mode(uint8_t mode) {
  // Every mode other than 13h is taken as text and logged as 03h.
  const VideoMode m = mode == 0x13 ? VideoMode::mode13h : VideoMode::text;
  g_host->before_mode_set(m);
  g_vga.set_mode(m);
  g_host->mode_set(m);
  g_host->log("mode", {{"mode", m == VideoMode::mode13h ? "13h" : "03h"}});
}

void console_write(const void* bytes, size_t count) {
  // In mode 13h the bytes reach the host alone.
  if (g_vga.mode == VideoMode::text) g_vga.text.write(bytes, count);
  g_host->console_write(bytes, count);
}
void console_write(const char* text) { console_write(text, std::strlen(text)); }
bool console_key_waiting() { return g_host->console_key_waiting(); }
uint8_t console_read_key() { return g_host->console_read_key(); }
uint8_t keyboard_data_port() { return g_host->keyboard_data_port(); }
void pause_ms(uint32_t ms) { g_host->pause_ms(ms); }
uint64_t time_us() { return g_host->time_us(); }
void disable_interrupts() { g_host->disable_interrupts(); }
void enable_interrupts() { g_host->enable_interrupts(); }
void log_event(const char* event, std::initializer_list<LogField> fields) {
  if (g_host) g_host->log(event, fields);
}

}  // namespace pc
