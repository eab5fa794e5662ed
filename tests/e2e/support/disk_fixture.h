#pragma once
// A disk of our own for tests: a resource file with pictures whose every pixel a test can
// compute, modules of known timing, a folder to run in, and runs of quillmar-sim with their
// console output, exit status and event log.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "display/palette.h"

namespace disktest {

using display::Palette;

// --- the pictures ------------------------------------------------------------------------------
// Every picture is a pure function of its coordinates, so a test can say what any pixel holds.
struct Art {
  std::vector<uint8_t> zoom_picture_1, zoom_picture_2;  // 320 x 200
  std::vector<uint8_t> footer_picture;                  // 320 x 100
  std::vector<uint8_t> menu_background;                 // 320 x 292
  std::vector<uint8_t> title_background;                // 320 x 28
  std::vector<uint8_t> divider_strip;                   // 350 x 8, colour 0 transparent
  std::vector<uint8_t> button_images;                   // twelve images, normal then highlighted
  std::vector<uint8_t> big_font, small_font;
  std::vector<uint8_t> info_texts[6];
  std::vector<uint8_t> credits_text;
  Palette zoom_palette_1{}, zoom_palette_2{}, menu_palette{};
};
const Art& art();

// The 206,538 bytes of the resource file made from art().
std::vector<uint8_t> resource_file_bytes();
// ByteRun1: runs of 2 to 128 equal bytes, literals of 1 to 128.
std::vector<uint8_t> byterun_pack(const uint8_t* data, size_t count);

// --- the modules -------------------------------------------------------------------------------
// One pattern an order-list entry, each with `rows[i]` rows and a note on row 0. A row lasts
// speed x 2.5 / tempo seconds.
struct ModulePlan {
  std::vector<uint16_t> rows;
  uint16_t speed = 6;
  uint16_t tempo = 125;
  double row_seconds() const { return speed * 2.5 / tempo; }
  double seconds_to(int position, int row) const;  // from the start to (position, row)
  double length_seconds() const { return seconds_to(int(rows.size()), 0); }
};
std::vector<uint8_t> module_bytes(const ModulePlan& plan);

// --- files and folders -------------------------------------------------------------------------
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The intro module of the test disk: a first entry of 8 rows, then 64-row entries, speed 4,
// tempo 125 (80 ms a row): (1, 0) at 0.64 s, (1, 31) at 3.12 s, (2, 0) at 5.76 s, and the whole
// intro done well before its `entries` entries end.
ModulePlan intro_module(int entries = 40);
// A song of `entries` 16-row entries at speed 6, tempo 125 (1.92 s an entry).
ModulePlan song_module(int entries = 2);

// The resource file and all seven modules in `dir`.
struct DiskPlan {
  ModulePlan intro = intro_module();
  ModulePlan songs[6] = {song_module(), song_module(), song_module(),
                         song_module(), song_module(), song_module()};
};
void write_disk(const std::string& dir, const DiskPlan& plan = {});

// --- runs of quillmar-sim ----------------------------------------------------------------------
struct Event {
  double t_ms = 0;
  uint64_t retrace = 0;
  std::string name;
  std::map<std::string, std::string> fields;  // strings unquoted, numbers and booleans as written
  long long number(const std::string& key) const;
  const std::string& text(const std::string& key) const;
  bool has(const std::string& key) const { return fields.count(key) != 0; }
};

struct SimRun {
  int status = -1;
  std::string out;  // standard output: the console
  std::string err;
  std::vector<Event> log;
  std::vector<Event> events(const std::string& name) const;
  // The first event named `name` at or after `from_ms`, or null.
  const Event* first(const std::string& name, double from_ms = 0) const;
};

// Runs quillmar-sim in `dir` with `args` (a --log is added), waiting for it to end.
SimRun run_sim(const std::string& dir, const std::vector<std::string>& args);

// A captured frame as 8-bit RGB, 320 x 400 (empty when the file cannot be read).
std::vector<uint8_t> read_frame(const std::string& path);
// The capture of retrace `n` in `dir` (as --out names them).
std::string frame_path(const std::string& dir, uint64_t n);

// The program's own texts.
std::string device_menu_text();
std::string greeting(int device);
std::string closing_text();

}  // namespace disktest
