#pragma once
// The PC the program talks to: VGA ports and the video window, the BIOS mode set, the DOS
// console, the keyboard controller's data port, a clock and the interrupt mask. Each of the three
// hosts (desktop, simulated PC, web page) stands behind these functions; the program never knows
// which one. A host is a folder under platform/ and supplies what differs in one way: a pc::Host
// (the disk's files included), a pc::AudioOut and its main. It sits above the music layer (a card
// of its own) and, through its main alone, above app (the layer order: CONTRIBUTING.md).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "platform/data_folder.h"
#include "platform/vga_model.h"

namespace pc {

class Host;

// --- VGA ports and memory -------------------------------------------------------------------
void outb(uint16_t port, uint8_t value);
void outw(uint16_t port, uint16_t value);  // low byte to `port`, high byte to `port` + 1
uint8_t inb(uint16_t port);                // 3DAh: bit 3 set while a vertical retrace runs

extern VgaModel g_vga_model;  // the one card in the machine
inline VgaModel& vga() { return g_vga_model; }
extern BusLog g_bus_log;  // the port accesses, for tests that watch them
inline BusLog& bus_log() { return g_bus_log; }

// The 64 KB window at 0xA0000; `address` is a CPU address in 0xA0000..0xAFFFF.
inline void write8(uint32_t address, uint8_t value) {
  vga().write8((address - kVideoWindow) & 0xFFFF, value);
}
// Four consecutive bytes, lowest address first (x86 order).
inline void write32(uint32_t address, uint32_t value) {
  VgaModel& v = vga();
  const uint32_t o = (address - kVideoWindow) & 0xFFFF;
  if (o <= 0xFFFC) {  // the four bytes do not wrap around the window: write them at once
    v.write32(o, value);
    return;
  }
  v.write8(o, uint8_t(value));
  v.write8((o + 1) & 0xFFFF, uint8_t(value >> 8));
  v.write8((o + 2) & 0xFFFF, uint8_t(value >> 16));
  v.write8((o + 3) & 0xFFFF, uint8_t(value >> 24));
}
inline uint8_t read8(uint32_t address) { return vga().read8((address - kVideoWindow) & 0xFFFF); }

// --- BIOS ------------------------------------------------------------------------------------
void bios_set_mode(uint8_t mode);  // int 10h, AH = 00h: 13h or 03h

// --- DOS console -----------------------------------------------------------------------------
void console_write(const void* bytes, size_t count);
void console_write(const char* text);
bool console_key_waiting();  // DOS 0Bh
uint8_t console_read_key();  // DOS 08h: waits for a byte, no echo

// --- keyboard controller ---------------------------------------------------------------------
// Port 60h: the last code the keyboard sent by the time of the read, each at the time its key
// went down or came up; a key pressed and let go between two reads is not seen.
uint8_t keyboard_data_port();

// --- clock and interrupt mask ----------------------------------------------------------------
void pause_ms(uint32_t milliseconds);
uint64_t time_us();         // microseconds since program start
void disable_interrupts();  // DPMI 0900h
void enable_interrupts();   // DPMI 0901h

// --- the event log (written by the simulated host, ignored by the desktop) -----------------
struct LogField {
  const char* key;
  enum Kind { integer, text, boolean } kind;
  long long number = 0;
  const char* string = nullptr;
  LogField(const char* k, long long n) : key(k), kind(integer), number(n) {}
  LogField(const char* k, int n) : key(k), kind(integer), number(n) {}
  LogField(const char* k, unsigned n) : key(k), kind(integer), number(n) {}
  LogField(const char* k, const char* s) : key(k), kind(text), string(s) {}
  LogField(const char* k, bool b) : key(k), kind(boolean), number(b) {}
};
void log_event(const char* event, std::initializer_list<LogField> fields = {});

// --- ways out that the host imposes ----------------------------------------------------------
// Thrown from a platform call when the listener closes the window or the process gets SIGINT or
// SIGTERM: the program ends at once but in order (music off, text mode, closing text).
struct QuitRequest {};
// Thrown by the simulated host when its run is over (--until): the program stops where it is.
struct RunOver {};

// --- hosts -----------------------------------------------------------------------------------
// What a host must do; the platform functions above forward to the installed host. The disk's
// data files come through it too (DiskFiles, data_folder.h: the local disk's unless it says else).
class Host : public DiskFiles {
 public:
  virtual ~Host() = default;

  virtual void console_write(const void* bytes, size_t count) = 0;
  virtual bool console_key_waiting() = 0;
  virtual uint8_t console_read_key() = 0;
  virtual uint8_t keyboard_data_port() = 0;

  virtual void pause_ms(uint32_t milliseconds) = 0;
  virtual uint64_t time_us() = 0;
  virtual void disable_interrupts() = 0;
  virtual void enable_interrupts() = 0;

  virtual uint8_t input_status() = 0;         // 3DAh
  virtual void mode_set(VideoMode mode) = 0;  // after the card has taken the new mode
  // Called just before the program writes a start address register, so that a host that keeps
  // real time can latch a retrace that has begun since it last had control.
  virtual void before_start_address_write() {}
  // Called just before the BIOS mode set changes the card, so that a host can still take the
  // picture of a retrace that began under the old mode.
  virtual void before_mode_set(VideoMode mode) { (void)mode; }
  virtual void log(const char* event, std::initializer_list<LogField> fields) {
    (void)event;
    (void)fields;
  }
  // The sound card could not be opened (`reason`: the sound library's words); the program has
  // said "Sound Driver Error" on its console. A host may tell the person at it what is missing.
  virtual void sound_failed(const char* reason) { (void)reason; }
  // A song's module `file` could not be loaded (`reason`: the music layer's words). true: the host
  // has told the person at it, and the disk goes on without that song (a page whose file never
  // came over the network); false: a disk that lacks a file stops in order, naming it.
  virtual bool song_unavailable(const char* file, const char* reason) {
    (void)file;
    (void)reason;
    return false;
  }
};

void install_host(Host* host);
Host& host();

// --- the sound card's output, for the project's own music drivers ---------------------------
// A stream of 16-bit stereo frames. Desktop: an SDL audio device in queue mode. Simulated: a
// virtual card that plays at virtual time's pace into the --wav capture.
class AudioOut {
 public:
  virtual ~AudioOut() = default;
  virtual bool open(uint32_t rate_hz) = 0;  // false: no card present
  virtual void close() = 0;
  virtual uint32_t queued_bytes() = 0;  // queued and not yet played
  virtual void queue(const void* bytes, uint32_t count) = 0;
  // Called by the host as time passes (the simulated card's timer interrupt), while interrupts
  // are enabled; a call held off by the mask comes when they are enabled again. Desktop: never.
  using TimerHandler = void (*)(void* context, uint64_t now_us);
  virtual void set_timer_handler(TimerHandler handler, void* context) = 0;
  // Drops what is queued and not yet played, so that the output stops at once, as a card's DMA
  // does when the driver stops it. A host that cannot drop it lets it play out.
  virtual void discard_queued() {}
};
AudioOut& audio_out();  // provided by each host
void install_audio_out(AudioOut* out);

// Hooks that the music layer sets for the desktop's device 1: the interrupt mask takes the
// sound library's lock, so that no tick runs while the retrace poll runs.
using MaskHook = void (*)();
void set_mask_hooks(MaskHook on_disable, MaskHook on_enable);
void call_mask_hook(bool disable);

}  // namespace pc
