#pragma once
// What the page gives the web host: functions written in JavaScript (page_bridge.js, linked into
// the program) over the page's canvases, keyboard events, sound and files (web/page.js).
// Times are the page's clock, performance.now(), in milliseconds.
#include <cstddef>
#include <cstdint>

extern "C" {

// Hands the thread back to the browser until `target_ms` (or, with `wake_on_key`, until a key
// comes first). An ASYNCIFY import: the program's stack is put aside meanwhile. In the program's
// worker (a page isolated across origins) the worker's thread blocks in Atomics.wait instead.
void qweb_sleep_until(double target_ms, int wake_on_key);

// Fills `out` with up to `max` key events, five numbers each: the set-1 code port 60h shows (a
// make code, or a make code with bit 7 set for the release; 0: none), the number of console
// bytes (0..2), the two bytes, and the event's time. Returns the number of events.
int qweb_take_keys(double* out, int max);

void qweb_console(const uint8_t* bytes, size_t count);
void qweb_mode(int graphics);  // 1: mode 13h or the unchained mode on the canvas, 0: text
// A retrace's picture, 320 x 400 RGBA; `rgba` is null when it is the one on the canvas already.
// `late_us`: how long after the retrace began the host took it; `passed`: retraces since the
// last one taken (more than 1: some were never shown).
void qweb_picture(const uint32_t* rgba, double retrace, double late_us, int passed);
// The text screen, 640 x 400 RGBA, and its 80 x 25 cells (character | attribute << 8);
// `cursor_lit`: whether the cursor is drawn in it.
void qweb_text(const uint8_t* rgba, const uint16_t* cells, int cursor_lit);
void qweb_status(const char* what);  // "waiting-for-key", the first time the program waits for one
void qweb_files(const char* names);  // the disk's files, in the order needed, separated by '\n'
void qweb_ended(int status, const char* message);
int qweb_wants_log();
void qweb_log(const char* json_line);
void qweb_sound_failed(const char* reason);
void qweb_song_skipped(const char* name);  // the disk goes on without this song
int qweb_audio_running();                  // 1: the page's audio plays (its context is running)

// The sound card: 16-bit stereo frames to the page's AudioWorklet.
int qweb_audio_open(double rate_hz);  // 0: no card (no sound in this browser)
void qweb_audio_close();
void qweb_audio_queue(const void* bytes, size_t count);
double qweb_audio_queued_bytes();
void qweb_audio_discard();

// Makes sure the disk's file `name` is at `path`, fetching it from beside the page if it is not
// there yet. An ASYNCIFY import. 0: it could not be fetched (the page says why).
int qweb_fetch_file(const char* name, const char* path);
}
