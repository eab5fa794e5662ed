#include "platform/web/web_host.h"

#include <emscripten.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log_line.h"
#include "platform/retrace_clock.h"
#include "platform/web/page.h"

namespace web {
namespace {

constexpr size_t kPixels = size_t(pc::kScreenWidth) * pc::kScreenHeight;
constexpr int kKeyFields = 5;
constexpr int kKeyBatch = 32;
constexpr uint8_t kEscMake = 0x01;
WebHost* g_host = nullptr;
double g_t0_ms = 0;  // the retraces' clock on the page's, kept after the program has ended

// The text screen as the page's canvas last got it.
struct ShownText {
  std::vector<uint8_t> rgba = std::vector<uint8_t>(size_t(pc::kTextWidth) * pc::kTextHeight * 4);
  uint64_t changes = 0;
  bool lit = false, valid = false;
};
ShownText g_shown_text;

}  // namespace

WebHost* current_host() { return g_host; }

WebHost::WebHost() {
  g_host = this;
  t0_ms_ = emscripten_get_now();
  g_t0_ms = t0_ms_;
  g_shown_text.valid = false;
  indexes_.resize(kPixels);
  rgba_.resize(kPixels);
  wants_log_ = qweb_wants_log() != 0;
}

WebHost::~WebHost() {
  if (audio_open_) qweb_audio_close();
  if (g_host == this) g_host = nullptr;
}

void WebHost::wait_for_sound() {
  if (!audio_open_ || sound_checked_) return;
  if (!qweb_audio_running()) {
    qweb_status("waiting-for-sound");
    const uint64_t esc_before = esc_presses_;
    while (!qweb_audio_running()) {
      sleep_until(now_us() + kSoundLookUs, true);
      enter(Call::other);
      if (esc_presses_ != esc_before) throw pc::QuitRequest{};
    }
    qweb_status("sound-running");
  }
  sound_checked_ = true;
}

void WebHost::announce_files(const std::vector<const char*>& names) {
  std::string list;
  for (const char* n : names) {
    if (!list.empty()) list += '\n';
    list += n;
  }
  qweb_files(list.c_str());
}

void WebHost::ended(int status, const char* message) { qweb_ended(status, message ? message : ""); }

// --- time ----------------------------------------------------------------------------------------

uint64_t WebHost::now_us() const {
  const double ms = emscripten_get_now() - t0_ms_;
  return ms > 0 ? uint64_t(ms * 1000.0) : 0;
}

uint64_t WebHost::time_us() { return now_us(); }

// A retrace that began since the host last had control: the picture of the one before is
// complete, and the new start address is taken now, before the program writes anything more.
void WebHost::catch_up(uint64_t t) {
  if (pc::retraces_begun(t) <= clock_.retraces()) return;
  if (clock_.pending_picture()) take_picture();
  const uint64_t passed = clock_.reach(t);
  if (!graphics_) {
    clock_.take_pending_picture();  // text mode: no picture
    return;
  }
  late_us_ = t - pc::retrace_start_us(clock_.retraces());
  passed_ = int(std::min<uint64_t>(passed, 1000000));
}

// The picture of the latched retrace goes to the canvas; one made of the same memory, registers
// and colours as the one there already is not scanned out again.
void WebHost::take_picture() {
  const uint64_t retrace = clock_.take_pending_picture();
  const pc::VgaModel& v = pc::vga();
  const bool same = seen_valid_ && v.memory_writes == seen_writes_ && seen_start_ == v.latched_start &&
                    seen_seq_ == v.seq && seen_crtc_ == v.crtc && seen_dac_ == v.dac;
  if (same) {
    qweb_picture(nullptr, double(retrace), double(late_us_), passed_);
    return;
  }
  if (!v.scan_out_indexes(indexes_.data())) return;  // text mode: no picture
  uint32_t palette[256];
  for (int i = 0; i < 256; ++i) {
    const uint32_t r = pc::dac_to_8bit(v.dac[size_t(i) * 3] & 0x3F);
    const uint32_t g = pc::dac_to_8bit(v.dac[size_t(i) * 3 + 1] & 0x3F);
    const uint32_t b = pc::dac_to_8bit(v.dac[size_t(i) * 3 + 2] & 0x3F);
    palette[i] = 0xFF000000u | b << 16 | g << 8 | r;  // R, G, B, A in memory
  }
  for (size_t p = 0; p < kPixels; ++p) rgba_[p] = palette[indexes_[p]];
  seen_writes_ = v.memory_writes;
  seen_start_ = v.latched_start;
  seen_seq_ = v.seq;
  seen_crtc_ = v.crtc;
  seen_dac_ = v.dac;
  seen_valid_ = true;
  qweb_picture(rgba_.data(), double(retrace), double(late_us_), passed_);
}

void WebHost::enter(Call call) {
  core_.enter(call == Call::poll);
  const uint64_t t = now_us();
  catch_up(t);
  pump_keys();
  core_.timer().tick_if_due(t);
}

// Time moves on: the pending picture is complete, and the page gets its thread back (in the
// program's worker: the worker blocks). The core's two sleeps come here too.
void WebHost::sleep_until(uint64_t t_us, bool wake_on_key) {
  if (clock_.pending_picture()) take_picture();
  qweb_sleep_until(t0_ms_ + double(t_us) / 1000.0, wake_on_key ? 1 : 0);
}

void WebHost::sleep_before_mask(uint64_t t_us) {
  sleep_until(t_us, false);
  catch_up(now_us());
}

void WebHost::sleep_in_poll(uint64_t t_us) { sleep_until(t_us, false); }

void WebHost::before_start_address_write() { catch_up(now_us()); }

// The next retrace not latched yet: one that began after the last catch-up (while the sound card's
// timer mixed, say) is due at once, not passed over until the one after it.
uint64_t WebHost::next_retrace_due() const { return pc::retrace_start_us(clock_.retraces() + 1); }

void WebHost::pause_ms(uint32_t milliseconds) {
  enter(Call::other);
  const uint64_t deadline = now_us() + uint64_t(milliseconds) * 1000;
  for (;;) {
    const uint64_t t = now_us();
    if (t >= deadline) break;
    uint64_t wake = std::min(deadline, t + kLongSleepUs);
    if (graphics_) wake = std::min(wake, next_retrace_due());
    sleep_until(wake, false);
    enter(Call::other);
  }
}

// The retrace wait counts from the program's call, before the host's own work on the way in.
void WebHost::disable_interrupts() {
  const uint64_t called = now_us();
  enter(Call::other);
  core_.mask(called);
}

void WebHost::enable_interrupts() { core_.unmask(); }

uint8_t WebHost::input_status() { return core_.read_status(); }

// --- keys ------------------------------------------------------------------------------------------

void WebHost::pump_keys() {
  double events[kKeyBatch * kKeyFields];
  for (;;) {
    const int n = qweb_take_keys(events, kKeyBatch);
    for (int i = 0; i < n; ++i) {
      const double* e = &events[i * kKeyFields];
      // The page's time stamp of the key's event: the moment the key went down or came up. A
      // stamp on a clock ahead of the program's (another thread's time origin) counts as now.
      const double when_ms = e[4] - t0_ms_;
      const uint64_t t = std::min(when_ms > 0 ? uint64_t(when_ms * 1000.0) : 0, now_us());
      const auto code = uint8_t(e[0]);
      if (code) port_.send(code, t);
      if (code == kEscMake) ++esc_presses_;
      const int count = std::clamp(int(e[1]), 0, 2);
      for (int b = 0; b < count; ++b) keys_.push_back(uint8_t(e[2 + b]));
    }
    if (n < kKeyBatch) break;
  }
  port_.advance(now_us());
}

// Waits at most `max_us` for a key, and in the graphics modes no later than the next retrace.
void WebHost::wait_for_input(uint64_t max_us) {
  const uint64_t t = now_us();
  uint64_t until = t + max_us;
  if (graphics_) until = std::min(until, next_retrace_due());
  if (port_.has_waiting()) until = std::min(until, port_.next_due_us());
  sleep_until(until, true);
}

// A loop waiting for a key (RealTimeCore::empty_poll_waits) waits a little, or until a key comes.
void WebHost::idle_poll() {
  if (!core_.empty_poll_waits()) return;
  note_waiting_for_key();
  wait_for_input(graphics_ ? kGraphicsIdleUs : kTextIdleUs);
  enter(Call::poll);
}

void WebHost::note_waiting_for_key() {
  if (told_waiting_) return;
  told_waiting_ = true;
  qweb_status("waiting-for-key");
}

bool WebHost::console_key_waiting() {
  enter(Call::poll);
  if (keys_.empty()) idle_poll();
  if (!keys_.empty()) core_.key_found();
  return !keys_.empty();
}

uint8_t WebHost::console_read_key() {
  enter(Call::other);
  while (keys_.empty()) {
    note_waiting_for_key();
    wait_for_input(graphics_ ? kGraphicsIdleUs : kTextIdleUs);
    enter(Call::other);
  }
  const uint8_t b = keys_.front();
  keys_.pop_front();
  log("key", {{"byte", unsigned(b)}});
  return b;
}

uint8_t WebHost::keyboard_data_port() {
  enter(Call::poll);
  if (port_.code() == last_port_read_ && !port_.has_waiting()) idle_poll();
  if (port_.code() != last_port_read_) core_.key_found();
  last_port_read_ = port_.code();
  return port_.code();
}

// --- console, modes, the event log ---------------------------------------------------------------

void WebHost::console_write(const void* bytes, size_t count) {
  enter(Call::other);
  qweb_console(static_cast<const uint8_t*>(bytes), count);
}

void WebHost::before_mode_set(pc::VideoMode) {
  if (clock_.pending_picture()) take_picture();
}

void WebHost::mode_set(pc::VideoMode mode) {
  enter(Call::other);
  graphics_ = mode != pc::VideoMode::text;
  clock_.take_pending_picture();
  seen_valid_ = false;
  qweb_mode(graphics_ ? 1 : 0);
}

// The same lines as the simulated PC's --log, for the page's tests: they find the retraces to
// compare by the program's own events.
void WebHost::log(const char* event, std::initializer_list<pc::LogField> fields) {
  if (!wants_log_) return;
  char t_ms[32];
  std::snprintf(t_ms, sizeof t_ms, "%.3f", double(now_us()) / 1000.0);
  qweb_log(pc::log_line(t_ms, clock_.retraces(), event, fields).c_str());
}

void WebHost::sound_failed(const char* reason) { qweb_sound_failed(reason ? reason : ""); }

// A song the network did not bring: the page has said which and why, and the disk plays on
// with what it has. A file that came and does not load is the disk's fault: the program stops.
bool WebHost::song_unavailable(const char* file, const char* reason) {
  if (!fetch_failed(file)) return false;
  log("song_unavailable", {{"file", file}, {"reason", reason ? reason : ""}});
  qweb_song_skipped(file);
  return true;
}

// --- the sound card ----------------------------------------------------------------------------------

bool WebHost::open(uint32_t rate_hz) {
  if (audio_open_) close();
  audio_open_ = rate_hz > 0 && qweb_audio_open(double(rate_hz)) != 0;
  sound_checked_ = false;
  return audio_open_;
}

void WebHost::close() {
  if (!audio_open_) return;
  qweb_audio_close();
  audio_open_ = false;
}

uint32_t WebHost::queued_bytes() { return audio_open_ ? uint32_t(qweb_audio_queued_bytes()) : 0; }

void WebHost::queue(const void* bytes, uint32_t count) {
  if (audio_open_ && count) qweb_audio_queue(bytes, count);
}

void WebHost::discard_queued() {
  if (audio_open_) qweb_audio_discard();
}

void WebHost::set_timer_handler(TimerHandler handler, void* context) {
  core_.timer().set_handler(handler, context);
}

}  // namespace web

// The text screen for the page's canvas as the card shows it at `page_ms` (the page's clock):
// drawn by the same renderer as the simulated PC's pictures and handed to the page only when its
// cells or the cursor's blink differ from what the page has. Returns when the cursor next turns
// on or off, on the page's clock; 0 in the graphics modes (nothing to draw).
extern "C" EMSCRIPTEN_KEEPALIVE double qweb_draw_text(double page_ms) {
  const pc::VgaModel& card = pc::vga();
  if (card.mode != pc::VideoMode::text) {
    web::g_shown_text.valid = false;
    return 0;
  }
  const double since_ms = page_ms - web::g_t0_ms;
  const uint64_t n = pc::retraces_begun(since_ms > 0 ? uint64_t(since_ms * 1000.0) : 0);
  const bool lit = pc::cursor_lit(n);
  web::ShownText& shown = web::g_shown_text;
  if (!shown.valid || shown.changes != card.text.changes || shown.lit != lit) {
    card.text.render_colour(shown.rgba.data(), lit, 4);
    shown.changes = card.text.changes;
    shown.lit = lit;
    shown.valid = true;
    qweb_text(shown.rgba.data(), card.text.cells.data(), lit ? 1 : 0);
  }
  const uint64_t next = (n / pc::kCursorBlinkRetraces + 1) * pc::kCursorBlinkRetraces;
  return web::g_t0_ms + double(pc::retrace_start_us(next)) / 1000.0;
}
