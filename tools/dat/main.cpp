// quillmar-dat: makes, takes apart and checks the disk's resource file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "dat.h"
#include "resources/resources.h"
#include "resources/tables.h"

namespace {

using namespace dat;
using resources::kBlocks;
using resources::palette_bank;
using resources::PaletteBank;
using resources::resource_set;

constexpr const char* kUsage =
    "usage: quillmar-dat pack SOURCES OUT.dat      build the resource file from a source folder\n"
    "       quillmar-dat unpack FILE.dat DIR [SOURCES]\n"
    "                                               write every loaded member of the file into DIR\n"
    "                                               (texts decoded through SOURCES' fonts)\n"
    "       quillmar-dat check FILE.dat             tell whether the program would load the file\n";

// The reason comes first, then the whole usage text. main returns the 2 as the exit status, which
// tells a wrong command line from work that failed, where pack, unpack and check return 1.
int usage(const char* why) {
  std::fprintf(stderr, "quillmar-dat: %s\n%s", why, kUsage);
  return 2;
}

void tell(const Problems& problems) {
  for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
}

// Writes the bytes in one go and treats failure to close as failure to write, since buffered bytes
// may reach the disk only at fclose. With n = 0 it makes an empty file and succeeds. On failure
// the partial file stays, so a caller that minds must remove it.
bool write_file(const std::string& path, const uint8_t* bytes, size_t n, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    error = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  const bool ok = std::fwrite(bytes, 1, n, f) == n;
  // Kept before fclose, which may change errno.
  const int saved = errno;
  // fclose stands first in the condition so that the stream is closed even after a short write.
  // The message then uses the errno of whichever call failed first.
  if (std::fclose(f) != 0 || !ok) {
    error = path + ": cannot write: " + std::strerror(ok ? errno : saved);
    return false;
  }
  return true;
}

// Loads from memory with the program's own reader; the error line, or empty when it loads.
std::string load_from_memory(const std::vector<uint8_t>& file, const char* name) {
  // The cast is harmless because the stream is opened for reading. It reads straight from `file`,
  // which must stay unchanged until fclose.
  std::FILE* stream = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  if (!stream) return std::string(name) + ": cannot open in memory";
  std::string error;
  try {
    // Fills the shared resource_set and palette_bank, which reads_back compares afterwards. A
    // ResourceError becomes the returned text, so the stream is closed on that path too.
    resources::load_resources_from(stream, name);
  } catch (const resources::ResourceError& e) {
    error = e.what();
  }
  std::fclose(stream);
  return error;
}

// The reader must give back exactly what the sources hold.
bool reads_back(const Sources& s) {
  // The source's size sets how many bytes are compared, so the loaded buffer must be at least that
  // long.
  auto same = [](const uint8_t* loaded, const std::vector<uint8_t>& source) {
    return std::memcmp(loaded, source.data(), source.size()) == 0;
  };
  // These are the globals the loader fills, so load_from_memory must have succeeded before this is
  // called.
  const resources::ResourceSet& r = resource_set;
  bool ok = same(r.zoom_picture_1, s.zoom1.pixels) && same(r.footer_picture, s.footer.pixels) &&
            same(r.menu_background, s.menu.pixels) && same(r.title_background, s.titlebar.pixels) &&
            same(r.zoom_picture_2, s.zoom2.pixels) && same(r.divider_strip, s.divider.pixels) &&
            same(r.big_font, s.big_font.bits) && same(r.small_font, s.small_font.bits) &&
            same(r.credits_text, s.credits_text) && palette_bank.zoom_palette_1 == s.zoom1.palette &&
            palette_bank.zoom_palette_2 == s.zoom2.palette && palette_bank.menu_palette == s.menu.palette;
  for (size_t i = 0; i < 6; ++i) {
    ok = ok && same(resources::song_buttons[i].normal_image, s.buttons[i].pixels) &&
         same(resources::song_buttons[i].highlight_image, s.buttons_hi[i].pixels) &&
         same(r.info_texts[i], s.info_texts[i]);
  }
  return ok;
}

// Builds the file in memory, loads it with the program's reader, compares the result with the
// sources and only then touches the disk. Any failure before the rename leaves an existing `out`
// as it was.
int pack(const std::string& dir, const std::string& out) {
  Sources sources;
  Problems problems;
  std::vector<uint8_t> file;
  std::array<BlockUse, 17> use{};
  // Every picture is packed even when another source is wrong, so that all problems are told.
  const bool read = read_sources(dir, sources, problems);
  const bool built = build_file(sources, dir, file, use, problems);
  if (!read || !built) {
    tell(problems);
    std::fprintf(stderr, "quillmar-dat: %s not written: %zu problem%s\n", out.c_str(), problems.size(),
                 problems.size() == 1 ? "" : "s");
    return 1;
  }
  // The reader gets the output's name although the bytes come from memory and nothing has been
  // written under that name yet.
  const std::string error = load_from_memory(file, out.c_str());
  if (!error.empty() || !reads_back(sources)) {
    std::fprintf(stderr,
                 "quillmar-dat: internal error: the program would not read back what was "
                 "packed%s%s\n",
                 error.empty() ? "" : ": ", error.c_str());
    return 1;
  }
  // The temporary file lies beside `out`, since rename cannot move a file from one file system to
  // another.
  const std::string temp = out + ".part";
  std::string write_error;
  if (!write_file(temp, file.data(), file.size(), write_error)) {
    std::remove(temp.c_str());
    std::fprintf(stderr, "%s\n", write_error.c_str());
    return 1;
  }
  // The bytes are complete and closed by now, so `out` goes from the old contents to the new ones
  // in one step.
  if (std::rename(temp.c_str(), out.c_str()) != 0) {
    // Told before std::remove, which could change errno.
    std::fprintf(stderr, "%s: cannot write: %s\n", out.c_str(), std::strerror(errno));
    std::remove(temp.c_str());
    return 1;
  }
  std::printf("block  holds                  offset  length    used  room left\n");
  for (size_t b = 0; b < resources::kBlockCount; ++b) {
    // Blocks are numbered from 1, as in the problems build_file tells. The subtraction cannot
    // wrap: a picture longer than its block has already failed the build, and the other blocks
    // count as fully used, leaving 0.
    std::printf("%5zu  %-20s  %7u  %6u  %6u  %9u\n", b + 1, kBlocks[b].holds, use[b].offset, use[b].length,
                use[b].used, use[b].length - use[b].used);
  }
  std::printf("%s: %zu bytes\n", out.c_str(), file.size());
  return 0;
}

// Copies width x height bytes out of the loader's buffer, which must hold that many, into the form
// write_png takes. Loaded palettes are full length, hence 256 entries.
Image picture(const uint8_t* pixels, int width, int height, const display::Palette& palette) {
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(pixels, pixels + size_t(width) * size_t(height));
  image.palette = palette;
  image.palette_entries = 256;
  return image;
}

// Loads the file and the fonts before making the folder, so that a bad input leaves no empty
// folder behind. A later failure stops at once and keeps what was already written.
int unpack(const std::string& file_name, const std::string& dir, const std::string& sources_dir) {
  try {
    resources::load_resources(file_name.c_str());
  } catch (const resources::ResourceError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  Font big_font, small_font;
  Problems problems;
  if (!sources_dir.empty() && !read_fonts(sources_dir, big_font, small_font, problems)) {
    tell(problems);
    return 1;
  }
  // A folder that exists is used again and its files of the same names are overwritten. mkdir
  // makes just the last part of the path, so the parent must exist.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "%s: cannot create: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  const resources::ResourceSet& r = resource_set;
  const PaletteBank& p = palette_bank;
  struct Member {
    const char* name;
    const uint8_t* bytes;
    uint32_t size;
  };
  // The loader keeps six separate info texts; they are joined here in order so that they go out as
  // one member, text k starting at k * kInfoTextBytes.
  uint8_t info_all[6 * resources::kInfoTextBytes];
  for (size_t k = 0; k < 6; ++k) {
    std::memcpy(info_all + k * resources::kInfoTextBytes, r.info_texts[k], resources::kInfoTextBytes);
  }
  // The name becomes the .bin file's name and the size is the member's unpacked length. A palette
  // is 256 colours of 3 bytes, 768 in all.
  const Member members[] = {{"zoom_picture_1", r.zoom_picture_1, resources::kZoomPictureBytes},
                            {"zoom_picture_2", r.zoom_picture_2, resources::kZoomPictureBytes},
                            {"footer_picture", r.footer_picture, resources::kFooterBytes},
                            {"menu_background", r.menu_background, resources::kMenuBytes},
                            {"title_background", r.title_background, resources::kTitleBytes},
                            {"divider_strip", r.divider_strip, resources::kDividerBytes},
                            {"button_images", r.button_images, resources::kButtonBytes},
                            {"big_font", r.big_font, resources::kBigFontBytes},
                            {"small_font", r.small_font, resources::kSmallFontBytes},
                            {"info_texts", info_all, sizeof info_all},
                            {"credits_text", r.credits_text, resources::kCreditsBytes},
                            {"zoom_palette_1", p.zoom_palette_1.data(), 768},
                            {"zoom_palette_2", p.zoom_palette_2.data(), 768},
                            {"menu_palette", p.menu_palette.data(), 768},
                            {"menu_palette_dark", p.menu_palette_dark.data(), 768}};
  std::string error;
  // Captures `error` by reference, so it prints what the failing writer has just put there. Its 1
  // is passed on as unpack's result.
  auto fail = [&] {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  };
  for (const Member& m : members) {
    if (!write_file(dir + "/" + m.name + ".bin", m.bytes, m.size, error)) return fail();
  }
  // The same pictures again, viewable this time and named like the source folder's files. All but
  // the two zoom pictures take the menu palette, the one build_file packs them with.
  std::vector<std::pair<std::string, Image>> pictures = {
      {"zoom1.png", picture(r.zoom_picture_1, 320, 200, p.zoom_palette_1)},
      {"footer.png", picture(r.footer_picture, 320, 100, p.menu_palette)},
      {"menu.png", picture(r.menu_background, 320, 292, p.menu_palette)},
      {"titlebar.png", picture(r.title_background, 320, 28, p.menu_palette)},
      {"zoom2.png", picture(r.zoom_picture_2, 320, 200, p.zoom_palette_2)},
      {"divider.png", picture(r.divider_strip, 350, 8, p.menu_palette)}};
  // Buttons differ in size, so width and height come from the button table; the normal and
  // highlighted images of a button share them.
  for (int i = 0; i < resources::kSongCount; ++i) {
    const resources::SongButton& b = resources::song_buttons[size_t(i)];
    pictures.push_back(
        {"button" + std::to_string(i) + ".png", picture(b.normal_image, b.width, b.height, p.menu_palette)});
    pictures.push_back({"button" + std::to_string(i) + "_hi.png",
                        picture(b.highlight_image, b.width, b.height, p.menu_palette)});
  }
  for (const auto& [name, image] : pictures) {
    if (!write_png(dir + "/" + name, image, error)) return fail();
  }
  // The file holds glyph bits and text codes but not which character a code stands for. That map
  // comes from the sources' fonts, so without SOURCES no text files are written.
  if (!sources_dir.empty()) {
    Problems warnings;
    // The bits come from the loaded file and only the glyph names from the sources, so the bitmaps
    // show what the file really holds.
    std::vector<std::pair<std::string, std::string>> texts = {
        {"big_font.txt", font_text(kBigFont, big_font, r.big_font)},
        {"small_font.txt", font_text(kSmallFont, small_font, r.small_font)}};
    for (int k = 0; k < 6; ++k) {
      const std::string name = "info" + std::to_string(k) + ".txt";
      // An info text is 6 lines of 38 codes, 228 in all, in the small font; the credits below are
      // 8 lines of 19, 152 codes, in the big one.
      texts.push_back({name, decode_text(r.info_texts[k], 6, 38, small_font, dir + "/" + name, warnings)});
    }
    texts.push_back(
        {"credits.txt", decode_text(r.credits_text, 8, 19, big_font, dir + "/credits.txt", warnings)});
    for (const auto& [name, text] : texts) {
      if (!write_file(dir + "/" + name, reinterpret_cast<const uint8_t*>(text.data()), text.size(), error))
        return fail();
    }
    // Codes outside the map do not fail the unpacking: the texts are written with '?' in their
    // place and the status stays 0.
    for (const std::string& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  }
  return 0;
}

// The verdict is this command's result, so it goes to stdout even when the file does not load. The
// status is 1 just for a load failure; odd text codes are reported but still give 0.
int check(const std::string& file_name) {
  try {
    resources::load_resources(file_name.c_str());
  } catch (const resources::ResourceError& e) {
    std::fprintf(stdout, "%s\n", e.what());
    return 1;
  }
  // It loads; codes the fonts have no glyph for would draw nonsense.
  int odd = 0;
  for (int k = 0; k < 6; ++k) {
    for (uint32_t i = 0; i < resources::kInfoTextBytes; ++i) {
      // The comparison adds 1 or 0. The small font has 34 glyphs, so code 33 is its last good one
      // and 34 is counted.
      odd += resource_set.info_texts[k][i] >= kSmallFont.glyphs;
    }
  }
  for (uint32_t i = 0; i < resources::kCreditsBytes; ++i) {
    odd += resource_set.credits_text[i] >= kBigFont.glyphs;
  }
  if (odd) {
    std::printf("%s: loads, but %d text code%s name no glyph of its font\n", file_name.c_str(), odd,
                odd == 1 ? "" : "s");
  } else {
    std::printf("%s: loads\n", file_name.c_str());
  }
  return 0;
}

}  // namespace

// Picks the command and returns its status: 0 for done, 1 for failed work, 2 for a wrong command
// line.
int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  const std::string command = argv[1];
  if (command == "pack") {
    // argc counts the program and the command too, so two operands make 4.
    if (argc != 4) return usage("pack takes a source folder and the file to write");
    return pack(argv[2], argv[3]);
  }
  if (command == "unpack") {
    if (argc != 4 && argc != 5) return usage("unpack takes the file, a folder and optionally the sources");
    return unpack(argv[2], argv[3], argc == 5 ? argv[4] : "");
  }
  if (command == "check") {
    if (argc != 3) return usage("check takes the file");
    return check(argv[2]);
  }
  if (command == "-h" || command == "--help" || command == "help") {
    // Help that was asked for is a success and goes to stdout, unlike usage(), which writes to
    // stderr.
    std::printf("%s", kUsage);
    return 0;
  }
  if (command == "--version") {
    std::printf("quillmar-dat %s\n", QUILLMAR_VERSION);
    return 0;
  }
  // rfind from position 0 can match just the first character, so this means "starts with a dash".
  // It must follow the known options, or it would catch them as well.
  if (command.rfind('-', 0) == 0) {
    std::fprintf(stderr, "quillmar-dat: unknown option '%s' (see --help)\n", command.c_str());
    return 2;
  }
  // The joined string lives until the end of this statement, so the pointer holds for the whole
  // call.
  return usage(("unknown command '" + command + "'").c_str());
}
