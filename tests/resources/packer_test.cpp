// quillmar-dat: the byte-run packer, the problems pack reports, and unpack / check.
#include <png.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "dat.h"
#include "resources/resources.h"
#include "sample_sources.h"
#include "support.h"

namespace {

using support::read_bytes;
using support::read_string;
using support::Result;
using support::TempDir;

// Checks dat::pack_row by itself, comparing packed sizes and unpacking the result with the
// program's own unpack_rle, and then runs the quillmar-dat tool as a separate process on sample
// folders. The tool tests share a fixture that writes a good source folder; a test damages or
// packs it and judges the exit code, the printed text and the files left behind. Exit code 0 means
// done, 1 a problem in the input and 2 a wrong command line. Packing, unpacking and packing again
// must come back to the same bytes.
std::vector<uint8_t> row_of(const std::string& pattern) { return {pattern.begin(), pattern.end()}; }
// Past 256 the values start over (320 gives 0 to 255, then 0 to 63), but neighbours still differ,
// so the packer finds no run in it.
std::vector<uint8_t> distinct(int n) {
  std::vector<uint8_t> row(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) row[size_t(i)] = static_cast<uint8_t>(i);
  return row;
}

// A literal stretch costs one control byte plus its bytes, a run costs two, and either covers at
// most 128. So in "abccde" a run for the pair costs 3 + 2 + 3 = 8 against 7 as plain literals,
// while in "abccccde" the run gives 8 against 9. 320 different bytes need three control bytes,
// hence 323.
TEST(PackRow, ShortestStandardByteRun) {
  const struct {
    const char* name;
    std::vector<uint8_t> row;
    size_t packed;
  } cases[] = {
      {"one byte", row_of("a"), 2},
      {"a pair in literals does not pay", row_of("abccde"), 7},
      {"a triple in literals is even", row_of("abcccde"), 8},
      {"four equal bytes pay", row_of("abccccde"), 8},
      {"runs at the ends", row_of("aaaabcdddd"), 7},
      {"320 equal bytes: runs of 128, 128, 64", std::vector<uint8_t>(320, 7), 6},
      {"129 equal bytes: 128 and a literal", std::vector<uint8_t>(129, 7), 4},
      {"128 different bytes", distinct(128), 129},
      {"129 different bytes", distinct(129), 131},
      {"320 different bytes", distinct(320), 323},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> packed;
    dat::pack_row(c.row.data(), static_cast<int>(c.row.size()), packed);
    EXPECT_EQ(packed.size(), c.packed) << c.name;
    // Standard ByteRun1: -128 (a no-op elsewhere) never appears as a control byte.
    for (size_t i = 0; i < packed.size();) {
      const int8_t control = static_cast<int8_t>(packed[i]);
      ASSERT_NE(control, -128) << c.name;
      // Steps from control byte to control byte, so that data bytes are not mistaken for one.
      // Control 127 is followed by 128 literals, 129 bytes in all; a negative control has just the
      // one byte to repeat.
      i += size_t(control >= 0 ? 2 + control : 2);
    }
    std::vector<uint8_t> back(c.row.size());
    // Unpacking with the program's reader ties both sides together: a short but wrong packing
    // would pass the size check and fail here.
    EXPECT_TRUE(resources::unpack_rle(packed.data(), packed.data() + packed.size(), back.data(),
                                      static_cast<uint32_t>(back.size())));
    EXPECT_EQ(back, c.row) << c.name;
  }
}

TEST(PackRow, RandomRowsComeBack) {
  // A fixed seed gives the same rows on every run, so a failing trial number can be repeated.
  uint32_t state = 12345;
  for (int trial = 0; trial < 200; ++trial) {
    // Lengths run from 1 to 598, so rows shorter than one 128-byte stretch and rows that need
    // several are both covered.
    std::vector<uint8_t> row(size_t(1 + trial * 3));
    for (uint8_t& b : row) {
      state = state * 1103515245u + 12345u;
      // The low bits of this generator repeat after a short cycle, so the value is taken from bit
      // 16 up. In every fourth trial the modulus is 1 and the row is one long run of zeros.
      b = static_cast<uint8_t>((state >> 16) % uint32_t(1 + trial % 4));  // few values: many runs
    }
    std::vector<uint8_t> packed, back(row.size());
    dat::pack_row(row.data(), static_cast<int>(row.size()), packed);
    ASSERT_TRUE(resources::unpack_rle(packed.data(), packed.data() + packed.size(), back.data(),
                                      static_cast<uint32_t>(back.size())));
    ASSERT_EQ(back, row) << "trial " << trial;
  }
}

// Makes the pictures the packer must refuse: no palette, and all samples 40, since only the colour
// type matters. A failed ASSERT leaves this helper only, not the test that called it.
void write_png_of_type(const std::string& path, int width, int height, bool grey) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * (grey ? 1 : 3), 40);
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

// Fills the pixels row by row from a plain function pointer, so the lambdas passed in cannot
// capture anything.
void write_indexed(const std::string& path, int width, int height, uint8_t (*pixel)(int, int)) {
  dat::Image im;
  im.width = width;
  im.height = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) im.pixels.push_back(pixel(x, y));
  std::string error;
  ASSERT_TRUE(dat::write_png(path, im, error)) << error;
}

class Packer : public ::testing::Test {
 protected:
  // Also called by hand between the cases of a test, to put the good sources back over damaged or
  // deleted ones.
  void SetUp() override { sample::write(sample::make(), src()); }
  std::string src() const { return dir_ / "src"; }
  Result tool(const std::vector<std::string>& args) const { return support::run(support::kTool, args, dir_); }
  TempDir dir_;
};

// One kind of damage to a good source folder and the lines it must cause. Further lines in the
// report do not fail the case.
struct Spoil {
  const char* name;
  std::function<void(const std::string& src)> spoil;
  std::vector<std::string> told;  // lines of the report, after "<src>/"
};

// The expected lines also fix how places are counted. Columns are characters, not bytes: in the
// info text the two-byte letter is column 4 and the next odd character column 7. One file can have
// several problems, and they are all expected in the same report, as with the credits, which have
// a line too long and a line too many.
TEST_F(Packer, EveryProblemIsToldAndNothingIsWritten) {
  const Spoil cases[] = {
      {"a picture too big for its block",
       [](const std::string& s) {
         // no two neighbours equal: 323 bytes a row, a FORM of 12 + 28 + 776 + 8 + 64,600 bytes
         write_indexed(s + "/zoom2.png", 320, 200, [](int x, int y) { return uint8_t(x + y); });
       },
       {"zoom2.png: packs into 65424 bytes, 59278 more than block 5 (second zoom picture) holds "
        "(6146); use fewer colour changes along the rows"}},
      {"a palette that spells the picture's tag",
       [](const std::string& s) {
         dat::Image menu;
         std::vector<std::string> problems;
         ASSERT_TRUE(dat::read_png(s + "/menu.png", menu, problems));
         // Byte 301 is the second byte of entry 100, so the four letters cover bytes 301 to 304
         // and spill into entry 101. The palette comes before the packed picture in the block, so
         // a search for the first "BODY" would stop here.
         std::memcpy(menu.palette.data() + 3 * 100 + 1, "BODY", 4);
         std::string error;
         ASSERT_TRUE(dat::write_png(s + "/menu.png", menu, error));
       },
       {"menu.png: the palette holds the bytes \"BODY\" (entries 100 to 101), which the program "
        "would take for the packed picture; change one of those colours"}},
      {"a wrong size",
       [](const std::string& s) {
         write_indexed(s + "/footer.png", 320, 99, [](int, int) { return uint8_t(1); });
       },
       {"footer.png: 320 x 99, must be 320 x 100"}},
      {"a button of the wrong width",
       [](const std::string& s) {
         write_indexed(s + "/button3_hi.png", 233, 24, [](int, int) { return uint8_t(1); });
       },
       {"button3_hi.png: 233 x 24, must be 234 x 24"}},
      {"an RGB picture",
       [](const std::string& s) { write_png_of_type(s + "/menu.png", 320, 292, false); },
       {"menu.png: an RGB picture; it must be indexed (a palette picture)"}},
      {"a greyscale picture",
       [](const std::string& s) { write_png_of_type(s + "/divider.png", 350, 8, true); },
       {"divider.png: a greyscale picture; it must be indexed (a palette picture)"}},
      {"a missing picture",
       [](const std::string& s) { std::remove((s + "/titlebar.png").c_str()); },
       {"titlebar.png: cannot open: No such file or directory"}},
      {"characters not in the map",
       [](const std::string& s) { sample::write_text(s + "/info2.txt", "ok\ncaf\xC3\xA9 n\xC2\xB0 1\n"); },
       {"info2.txt: line 2, column 4: '\xC3\xA9' is not in the small font",
        "info2.txt: line 2, column 7: '\xC2\xB0' is not in the small font",
        "info2.txt: line 2, column 9: '1' is not in the small font"}},
      {"a line too long and too many lines",
       [](const std::string& s) {
         sample::write_text(s + "/credits.txt", "A\nTWENTY CHARACTERS AB\nC\nD\nE\nF\nG\nH\nI\n");
       },
       {"credits.txt: 9 lines, at most 8 fit (line 9 on is too many)",
        "credits.txt: line 2 is 20 characters long, at most 19 fit"}},
      {"a font short of a glyph and of a row",
       [](const std::string& s) {
         std::string font = read_string(s + "/big_font.txt");
         font.erase(font.rfind("\nglyph"));                          // drop the last glyph
         // Removes 16 cells and their newline from just after the "glyph B" line, which leaves 23
         // rows. The last glyph is already gone, so both the row count and the glyph count are
         // wrong.
         font.erase(font.find('\n', font.find("glyph B")) + 1, 17);  // and B's first row
         sample::write_text(s + "/big_font.txt", font);
       },
       {"big_font.txt: line 55: glyph B has 23 rows, the big font needs 24",
        "big_font.txt: 26 glyphs, the big font needs exactly 27"}},
  };
  for (const Spoil& c : cases) {
    SetUp();
    c.spoil(src());
    const std::string out = dir_ / "out.dat";
    // An older output file stands in the way on purpose: a refused pack must leave its contents
    // alone and must not leave a .part file beside it.
    support::write_bytes(out, {'o', 'l', 'd'});
    const Result r = tool({"pack", src(), out});
    EXPECT_EQ(r.code, 1) << c.name;
    for (const std::string& line : c.told) {
      // The closing newline is part of the search, so a message with more text after the expected
      // words does not count.
      EXPECT_NE(r.err.find(src() + "/" + line + "\n"), std::string::npos)
          << c.name << ": no \"" << line << "\" in\n"
          << r.err;
    }
    EXPECT_EQ(read_string(out), "old") << c.name;
    EXPECT_FALSE(std::filesystem::exists(out + ".part")) << c.name;
  }
}

TEST_F(Packer, ProblemsInSeveralFilesAreAllTold) {
  write_indexed(src() + "/zoom1.png", 321, 200, [](int, int) { return uint8_t(0); });
  sample::write_text(src() + "/info0.txt", "this line has more than thirty-eight chars\n");
  // Row 0 is all zeros and packs into 6 bytes. In the other 199 rows neighbours differ by y, so
  // they take 323 bytes each, far more than the block holds. This problem shows only after
  // packing, yet it must be told along with the ones found on reading.
  write_indexed(src() + "/zoom2.png", 320, 200, [](int x, int y) { return uint8_t(x * y); });
  const Result r = tool({"pack", src(), dir_ / "out.dat"});
  EXPECT_EQ(r.code, 1);
  for (const char* file : {"/zoom1.png: 321 x 200", "/info0.txt: line 1", "/zoom2.png: packs into"}) {
    EXPECT_NE(r.err.find(src() + file), std::string::npos) << file << " not told in\n" << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.dat"));
}

TEST_F(Packer, SameBytesEveryTimeAndUnpackGivesTheSourcesBack) {
  ASSERT_EQ(tool({"pack", src(), dir_ / "a.dat"}).code, 0);
  const Result packed = tool({"pack", src(), dir_ / "b.dat"});
  ASSERT_EQ(packed.code, 0) << packed.err;
  const std::vector<uint8_t> file = read_bytes(dir_ / "a.dat");
  EXPECT_EQ(file, read_bytes(dir_ / "b.dat"));
  // The table shows block number, name, offset and length; 134312 is the sum of the four block
  // lengths before it.
  EXPECT_NE(packed.out.find("    5  second zoom picture    134312    6146"), std::string::npos) << packed.out;

  const Result unpacked = tool({"unpack", dir_ / "a.dat", dir_ / "out", src()});
  ASSERT_EQ(unpacked.code, 0) << unpacked.err;
  const sample::Sample s = sample::make();
  std::vector<uint8_t> info, buttons;
  // The unpacked members are whole buffers as the program lays them out: the info texts one behind
  // the other, and all normal buttons before the highlighted ones.
  for (const auto& codes : s.info_codes) info.insert(info.end(), codes.begin(), codes.end());
  for (const auto& b : s.buttons) buttons.insert(buttons.end(), b.pixels.begin(), b.pixels.end());
  for (const auto& b : s.buttons_hi) buttons.insert(buttons.end(), b.pixels.begin(), b.pixels.end());
  std::vector<uint8_t> dark(s.menu.palette.begin(), s.menu.palette.end());
  // Same darkening as in the loader: colours 191 to 255, from byte 3 x 191, are black.
  std::fill(dark.begin() + 573, dark.end(), 0);
  auto bytes = [](const auto& p) { return std::vector<uint8_t>(p.begin(), p.end()); };
  // clang-format off
  const std::pair<const char*, std::vector<uint8_t>> members[] = {
      {"zoom_picture_1", s.zoom1.pixels},      {"zoom_picture_2", s.zoom2.pixels},
      {"footer_picture", s.footer.pixels},     {"menu_background", s.menu.pixels},
      {"title_background", s.titlebar.pixels}, {"divider_strip", s.divider.pixels},
      {"button_images", buttons},              {"big_font", s.big_font},
      {"small_font", s.small_font},            {"info_texts", info},
      {"credits_text", s.credits_codes},       {"zoom_palette_1", bytes(s.zoom1.palette)},
      {"zoom_palette_2", bytes(s.zoom2.palette)}, {"menu_palette", bytes(s.menu.palette)},
      {"menu_palette_dark", dark}};
  // clang-format on
  for (const auto& [name, expected] : members) {
    EXPECT_EQ(read_bytes(dir_ / ("out/" + std::string(name) + ".bin")), expected) << name;
  }
  // The unpacked folder is a source folder again, for the same file.
  const Result again = tool({"pack", dir_ / "out", dir_ / "c.dat"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(read_bytes(dir_ / "c.dat"), file);
}

TEST_F(Packer, CheckSaysWhatTheProgramWouldSay) {
  ASSERT_EQ(tool({"pack", src(), dir_ / "q.dat"}).code, 0);
  Result r = tool({"check", dir_ / "q.dat"});
  EXPECT_EQ(r.code, 0);
  // The text after the file name is joined to the path, so this compares the whole output, full
  // path included.
  EXPECT_EQ(r.out, dir_ / "q.dat: loads\n");

  std::vector<uint8_t> bytes = read_bytes(dir_ / "q.dat");
  bytes.resize(150000);
  support::write_bytes(dir_ / "short.dat", bytes);
  r = tool({"check", dir_ / "short.dat"});
  EXPECT_EQ(r.code, 1);
  // The verdict on a bad file goes to standard output too, and has the loader's wording: 206538 -
  // 150000 = 56538.
  EXPECT_EQ(r.out, dir_ / "short.dat: file is 150000 bytes, 56538 short of the 206538 the disk reads\n");
  EXPECT_EQ(tool({"unpack", dir_ / "short.dat", dir_ / "out"}).code, 1);
}

TEST_F(Packer, ABadCommandLineGetsTheUsage) {
  // Too few arguments, too many, none and an unknown command. Exit code 2 keeps them apart from
  // the 1 of a file with problems.
  const std::vector<std::vector<std::string>> lines = {{},        {"pack", src()},     {"unpack", "x.dat"},
                                                       {"check"}, {"check", "a", "b"}, {"squash", "a"}};
  for (const auto& args : lines) {
    const Result r = tool(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("usage: quillmar-dat pack SOURCES OUT.dat"), std::string::npos);
  }
}

}  // namespace
