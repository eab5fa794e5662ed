/*
 * Builds a test disk whose contents can be recomputed, then runs the simulator on it and reads
 * back the results. make_art computes the pictures, fonts, texts and palettes from formulas; art
 * keeps one shared copy, and resource_file_bytes packs it into the resource file. module_bytes
 * turns a plan of row counts into a tracker module whose timing seconds_to can predict, and
 * write_disk puts everything into one folder. run_sim starts the simulator in such a folder as a
 * child process, waits for it, and returns its exit status, console text and parsed event log.
 */
#include "support/disk_fixture.h"

#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "resources/resources.h"
#include "resources/tables.h"
#include "xm/xm_writer.h"

namespace disktest {

namespace {

constexpr int kWidth = 320;
constexpr int kButtonWidths[6] = {132, 228, 177, 234, 270, 197};

// Rows follow each other without padding, so pixel (x, y) sits at y * 320 + x. The formulas passed
// in capture nothing, because pixel is a plain function pointer.
std::vector<uint8_t> picture(int height, uint8_t (*pixel)(int x, int y)) {
  std::vector<uint8_t> p(size_t(kWidth) * size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < kWidth; ++x) p[size_t(y) * kWidth + size_t(x)] = pixel(x, y);
  return p;
}

Art make_art() {
  Art a;
  // Bands of 16 (or 32) pixels whose colours change every row: fine enough detail that every
  // zoom scale and every row offset gives a different picture, coarse enough to pack well.
  a.zoom_picture_1 = picture(200, [](int x, int y) { return uint8_t(1 + ((x / 16) * 7 + y) % 180); });
  a.zoom_picture_2 = picture(200, [](int x, int y) { return uint8_t(2 + ((x / 32) * 11 + y * 3) % 170); });
  a.footer_picture = picture(100, [](int x, int y) { return uint8_t(1 + (y * 2 + x / 16) % 189); });
  // The top 28 rows use colours 30 to 49 and the rest 191 to 255, so a pixel's value alone tells
  // which part it came from.
  a.menu_background = picture(292, [](int x, int y) {
    return y < 28 ? uint8_t(30 + x / 16) : uint8_t(191 + ((x / 16) * 3 + y) % 65);
  });
  a.title_background = picture(28, [](int x, int y) { return uint8_t(100 + (x / 16 + y) % 50); });

  // Every fifth column is 0 and the others lie in 1 to 180, so a transparent pixel cannot be
  // confused with a drawn one.
  a.divider_strip.resize(350 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 350; ++x)
      a.divider_strip[size_t(y) * 350 + size_t(x)] = uint8_t(x % 5 == 0 ? 0 : 1 + (x + 3 * y) % 180);

  // The loops fill set by set, image by image, row by row. One set is 1,238 columns of 24 rows, or
  // 29,712 bytes, so both sets need 59,424. Opaque pixels of image i lie in 20 + 12i to 30 + 12i,
  // plus 100 in the second set: image 3 has 56 to 66, then 156 to 166, so no two images share an
  // opaque value.
  a.button_images.resize(resources::kButtonBytes);
  size_t at = 0;
  for (int set = 0; set < 2; ++set)
    for (int i = 0; i < 6; ++i)
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < kButtonWidths[i]; ++x)
          a.button_images[at++] = uint8_t((x + y) % 7 == 0 ? 0 : 20 + 12 * i + x % 11 + 100 * set);

  // An odd multiplier makes the bytes run through all 256 values before they repeat.
  a.big_font.resize(resources::kBigFontBytes);
  for (size_t k = 0; k < a.big_font.size(); ++k) a.big_font[k] = uint8_t(k * 37 + 11);
  a.small_font.resize(resources::kSmallFontBytes);
  for (size_t k = 0; k < a.small_font.size(); ++k) a.small_font[k] = uint8_t(k * 53 + 5);
  // Text s starts at value 5 * s and cycles through 0 to 33, so the six texts differ from their
  // first byte on.
  for (int s = 0; s < 6; ++s) {
    a.info_texts[s].resize(resources::kInfoTextBytes);
    for (size_t k = 0; k < a.info_texts[s].size(); ++k)
      a.info_texts[s][k] = uint8_t((k + size_t(5 * s)) % 34);
  }
  a.credits_text.resize(resources::kCreditsBytes);
  for (size_t k = 0; k < a.credits_text.size(); ++k) a.credits_text[k] = uint8_t(k % 27);

  // The zoom palettes wrap modulo 256: entry 100, component 2 of the first is 900, stored as 132.
  // The menu palette stays within 40 to 239.
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) {
      a.zoom_palette_1[size_t(i * 3 + c)] = uint8_t(i * (c + 1) * 3);
      a.zoom_palette_2[size_t(i * 3 + c)] = uint8_t(255 - i * (c + 2));
      a.menu_palette[size_t(i * 3 + c)] = uint8_t(40 + (i + c * 85) % 200);
    }
  return a;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void put_tag(std::vector<uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(tag[i]));
}

bool contains(const std::vector<uint8_t>& bytes, size_t end, const char* tag) {
  for (size_t p = 0; p + 4 <= end; ++p)
    if (std::memcmp(&bytes[p], tag, 4) == 0) return true;
  return false;
}

// A FORM PBM: BMHD, CMAP when a palette is given, BODY; padded with zeros to `block_length`.
std::vector<uint8_t> chunk_block(const std::vector<uint8_t>& pixels, int height, const Palette* palette,
                                 uint32_t block_length) {
  std::vector<uint8_t> chunks;
  put_tag(chunks, "PBM ");
  put_tag(chunks, "BMHD");
  // The length covers the 20 bytes that follow, whose 16-bit numbers are big-endian: a height of
  // 292 is stored as 1, 36. They declare 8 planes and compression 1, which matches the packed
  // BODY.
  put_be32(chunks, 20);
  // clang-format off
  const uint8_t bmhd[20] = {uint8_t(kWidth >> 8), uint8_t(kWidth), uint8_t(height >> 8), uint8_t(height), 0, 0, 0, 0,
                            8, 0, 1, 0, 0, 0, 1, 1, uint8_t(kWidth >> 8), uint8_t(kWidth), 0, 200};
  // clang-format on
  chunks.insert(chunks.end(), bmhd, bmhd + 20);
  if (palette) {
    put_tag(chunks, "CMAP");
    put_be32(chunks, 768);
    chunks.insert(chunks.end(), palette->begin(), palette->end());
  }
  // Checked before the real tag is added, so the first BODY in a finished block is the chunk
  // itself.
  if (contains(chunks, chunks.size(), "BODY")) throw std::logic_error("test art: a palette spells BODY");
  // The picture is packed as one stream, so a run may cross from one row into the next.
  const std::vector<uint8_t> packed = byterun_pack(pixels.data(), pixels.size());
  put_tag(chunks, "BODY");
  put_be32(chunks, uint32_t(packed.size()));
  chunks.insert(chunks.end(), packed.begin(), packed.end());
  // The pad byte keeps the chunk's end even. It is left out of the BODY length written above but
  // counted in the FORM length below.
  if (chunks.size() % 2) chunks.push_back(0);

  std::vector<uint8_t> block;
  put_tag(block, "FORM");
  // Counts from the PBM tag on, without the 8 bytes of FORM header or the zeros that fill up the
  // block.
  put_be32(block, uint32_t(chunks.size()));
  block.insert(block.end(), chunks.begin(), chunks.end());
  // Must come before the resize, which would otherwise cut an oversized picture short without a
  // word.
  if (block.size() > block_length) throw std::logic_error("test art: a picture does not fit its block");
  block.resize(block_length, 0);
  return block;
}

xm::Instrument square_instrument() {
  xm::Instrument ins;
  ins.name = "square";
  xm::Sample s;
  s.name = "square";
  // Two periods of 32 samples, 16 high and 16 low; the loop length takes in both.
  s.data.resize(64);
  for (size_t i = 0; i < s.data.size(); ++i) s.data[i] = i % 32 < 16 ? 12000 : -12000;
  s.loop = xm::LoopType::forward;
  s.loop_length = uint32_t(s.data.size());
  ins.samples.push_back(s);
  return ins;
}

}  // namespace

const Art& art() {
  static const Art a = make_art();
  return a;
}

// Greedy packing: a run of two or more equal bytes becomes a header and one byte, anything else a
// literal. The bytes 5 5 5 7 8 8 become FE 05, 00 07, FF 08. Empty input gives empty output.
std::vector<uint8_t> byterun_pack(const uint8_t* data, size_t count) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < count) {
    size_t run = 1;
    while (i + run < count && run < 128 && data[i + run] == data[i]) ++run;
    if (run >= 2) {
      // The header is 1 - run as a signed byte: -1 for 2 bytes down to -127 for 128, so -128 is
      // never written.
      out.push_back(uint8_t(int8_t(1 - int(run))));
      out.push_back(data[i]);
      i += run;
      continue;
    }
    size_t lit = 1;  // up to the next pair of equal bytes
    // The last byte has no successor to pair with, so it joins the literal. Starting at 1
    // guarantees that the outer loop moves on.
    while (i + lit < count && lit < 128 && !(i + lit + 1 < count && data[i + lit] == data[i + lit + 1]))
      ++lit;
    out.push_back(uint8_t(lit - 1));
    out.insert(out.end(), data + i, data + i + lit);
    i += lit;
  }
  return out;
}

std::vector<uint8_t> resource_file_bytes() {
  using namespace resources;
  const Art& a = art();
  std::vector<uint8_t> f;
  auto append = [&f](const std::vector<uint8_t>& v) { f.insert(f.end(), v.begin(), v.end()); };
  // The order of these appends is the file's layout. Each picture is padded to its fixed block
  // length, so how well it packs does not move what follows.
  append(chunk_block(a.zoom_picture_1, 200, &a.zoom_palette_1, kZoom1Block));
  append(chunk_block(a.footer_picture, 100, nullptr, kFooterBlock));
  append(chunk_block(a.menu_background, 292, nullptr, kMenuBlock));
  append(chunk_block(a.title_background, 28, nullptr, kTitleBlock));
  append(chunk_block(a.zoom_picture_2, 200, &a.zoom_palette_2, kZoom2Block));
  append(a.divider_strip);
  f.insert(f.end(), a.menu_palette.begin(), a.menu_palette.end());
  append(a.button_images);
  append(a.big_font);
  append(a.small_font);
  for (const auto& t : a.info_texts) append(t);
  append(a.credits_text);
  if (f.size() != kFileBytes) throw std::logic_error("test art: the resource file has the wrong length");
  return f;
}

double ModulePlan::seconds_to(int position, int row) const {
  // Adds the rows of all earlier entries: with entries of 8 and 64 rows, (2, 10) is 82 rows in, or
  // 6.56 s at 80 ms a row. A position past the end counts every entry.
  long rows_before = row;
  for (int p = 0; p < position && p < int(rows.size()); ++p) rows_before += rows[size_t(p)];
  return double(rows_before) * row_seconds();
}

std::vector<uint8_t> module_bytes(const ModulePlan& plan) {
  xm::Module m;
  m.name = "test module";
  m.channels = 4;
  m.speed = plan.speed;
  m.tempo = plan.tempo;
  for (size_t i = 0; i < plan.rows.size(); ++i) {
    xm::Pattern p(plan.rows[i], m.channels);
    p.at(0, 0, m.channels) = xm::Cell{49, 1, 0, 0, 0};  // C-4 on row 0: the tempo reaches the mixer
    m.patterns.push_back(p);
    // Pattern i is played at order position i. The number is stored in one byte, so a plan may
    // have at most 256 entries.
    m.orders.push_back(uint8_t(i));
  }
  m.instruments.push_back(square_instrument());
  return xm::write(m);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> read_file(const std::string& path) {
  // A file that cannot be opened reads as empty, with no error.
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer and path_ is set only
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ModulePlan intro_module(int entries) {
  ModulePlan m;
  m.speed = 4;
  m.rows.push_back(8);
  for (int i = 1; i < entries; ++i) m.rows.push_back(64);
  return m;
}

ModulePlan song_module(int entries) {
  ModulePlan m;
  m.rows.assign(size_t(entries), 16);
  return m;
}

void write_disk(const std::string& dir, const DiskPlan& plan) {
  write_file(dir + "/quillmar.dat", resource_file_bytes());
  write_file(dir + "/quillmar.xm", module_bytes(plan.intro));
  for (int s = 0; s < 6; ++s) write_file(dir + "/" + resources::module_files[s], module_bytes(plan.songs[s]));
}

// --- runs --------------------------------------------------------------------------------------

namespace {

std::string read_text(const std::string& path) {
  const std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

// One flat JSON object a line, as the simulated host writes its log.
Event parse_event(const std::string& line) {
  Event e;
  size_t p = line.find('{');
  // A line without an opening brace gives an event with no name and no fields.
  if (p == std::string::npos) return e;
  ++p;
  // Expects p at the opening quote and leaves it just past the closing one. Keys and string values
  // both go through here.
  auto read_string = [&line, &p]() {
    std::string s;
    ++p;  // the opening quote
    while (p < line.size() && line[p] != '"') {
      if (line[p] == '\\' && p + 1 < line.size()) {
        ++p;
        // Four hex digits become one char, so u000a turns into a newline.
        if (line[p] == 'u' && p + 4 < line.size()) {
          s += char(std::strtol(line.substr(p + 1, 4).c_str(), nullptr, 16));
          p += 4;
        } else {
          s += line[p];
        }
      } else {
        s += line[p];
      }
      ++p;
    }
    ++p;  // the closing quote
    return s;
  };
  while (p < line.size() && line[p] != '}') {
    if (line[p] == ',' || line[p] == ' ') {
      ++p;
      continue;
    }
    const std::string key = read_string();
    ++p;  // ':'
    std::string value;
    if (line[p] == '"') {
      value = read_string();
    } else {
      // Numbers and booleans run up to the next comma or brace and keep their spelling.
      const size_t end = line.find_first_of(",}", p);
      value = line.substr(p, end - p);
      p = end;
    }
    e.fields[key] = value;
  }
  // These three stay in fields as well. A missing time or retrace reads as 0.
  e.t_ms = std::strtod(e.fields["t"].c_str(), nullptr);
  e.retrace = std::strtoull(e.fields["retrace"].c_str(), nullptr, 10);
  e.name = e.fields["event"];
  return e;
}

}  // namespace

long long Event::number(const std::string& key) const {
  auto it = fields.find(key);
  // Throwing makes a misspelt key fail the test instead of passing as 0.
  if (it == fields.end()) throw std::out_of_range("event " + name + " has no field " + key);
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

const std::string& Event::text(const std::string& key) const {
  auto it = fields.find(key);
  if (it == fields.end()) throw std::out_of_range("event " + name + " has no field " + key);
  return it->second;
}

std::vector<Event> SimRun::events(const std::string& name) const {
  std::vector<Event> found;
  for (const Event& e : log)
    if (e.name == name) found.push_back(e);
  return found;
}

const Event* SimRun::first(const std::string& name, double from_ms) const {
  for (const Event& e : log)
    if (e.name == name && e.t_ms >= from_ms) return &e;
  return nullptr;
}

SimRun run_sim(const std::string& dir, const std::vector<std::string>& args) {
  const std::string program = std::string(QUILL_DISK_DIR) + "/quillmar-sim";
  const std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr", log_path = dir + "/.log";
  std::vector<std::string> argv_s = {program, "--log", log_path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_s is complete, since growing it could move the strings.
  // execv needs the null at the end.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The files are opened before chdir, so their paths mean the same here as when the parent
    // reads them back. An absolute dir does the same for the log path, which the program opens
    // after chdir.
    const int in = open("/dev/null", O_RDONLY);
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 means the set-up failed, 127 that the program could not be started. _exit leaves
    // without running the parent's exit handlers in the child.
    if (in < 0 || out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  // Tries again when a signal interrupts the wait.
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  SimRun run;
  // Death by a signal is reported as 128 plus its number, as shells do: signal 11 gives 139.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = read_text(out_path);
  run.err = read_text(err_path);
  std::ifstream log(log_path);
  for (std::string line; std::getline(log, line);)
    if (!line.empty()) run.log.push_back(parse_event(line));
  return run;
}

std::vector<uint8_t> read_frame(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // Set between the two libpng calls: it selects the conversion to three bytes a pixel and so the
  // size of the buffer, 384,000 bytes for 320 x 400.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  return rgb;
}

std::string frame_path(const std::string& dir, uint64_t n) {
  // Retrace 42 gives frame-000042.png. Even a 20-digit number fits, taking 31 bytes with its
  // terminator.
  char name[32];
  std::snprintf(name, sizeof name, "frame-%06llu.png", static_cast<unsigned long long>(n));
  return dir + "/" + name;
}

std::string device_menu_text() {
  return "\n\n    Select Sound Device\n\n   1: Gravis Ultra Sound\n   2: Sound Blaster\n";
}

std::string greeting(int device) {
  return device == 1 ? "\n\nGravis Ultra Sound Initialized\nGreat sound card!\n"
                     : "\n\nSound Bastard Initialized\nIf you ear only shit it's not our fault\n";
}

// Built with an explicit length, so the text does not depend on a terminating zero.
std::string closing_text() { return std::string(resources::closing_text, resources::kClosingTextBytes); }

}  // namespace disktest
