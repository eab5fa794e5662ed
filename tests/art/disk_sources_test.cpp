// The source folder that the art generators draw: it packs, it is the same on every build, and
// its pictures keep to the colours the menu's fades and inks rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "bitmap_font.h"
#include "image.h"
#include "resources/tables.h"

namespace fs = std::filesystem;

namespace {

// Draws the art folder twice from the same assets with the art tool, packs each copy with the dat
// tool, and checks what came out. The suite set-up does this work once and leaves the folders and
// the pack status in static members that the tests share. The first test compares the two copies
// and their archives; the others read pictures from the first copy alone and judge them by palette
// index or by the luminance of the colours behind the indexes.
class DiskSources : public ::testing::Test {
 protected:
  static fs::path root, first, second;
  // Status of the last pack run; it stays at -1 when the set-up ends before packing, so that
  // cannot pass for success.
  static int pack_status;

  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quillmar-art-XXXXXX";
    root = mkdtemp(tmpl);
    first = root / "one";
    second = root / "two";
    const std::string assets = std::string(QUILL_SOURCE_DIR) + "/assets/art";
    for (const fs::path& out : {first, second}) {
      const std::string draw =
          std::string("'") + QUILL_ART_TOOL + "' '" + assets + "' '" + out.string() + "'";
      // A failed ASSERT returns from the set-up, so nothing is packed from a half-drawn folder.
      ASSERT_EQ(std::system(draw.c_str()), 0) << draw;
    }
    for (const fs::path& out : {first, second}) {
      const std::string pack = std::string("'") + QUILL_DAT_TOOL + "' pack '" + out.string() + "' '" +
                               out.string() + ".dat' > /dev/null";
      pack_status = std::system(pack.c_str());
      // Stopping here keeps the failure status from being overwritten by the second run.
      if (pack_status != 0) return;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  static art::Image picture(const char* name, art::Palette* palette = nullptr) {
    return art::read_indexed_png((first / name).string(), palette);
  }
};
fs::path DiskSources::root, DiskSources::first, DiskSources::second;
int DiskSources::pack_status = -1;

// A file that cannot be opened reads as an empty string, so a picture missing from the second
// folder shows up as a difference.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double luminance(art::Rgb c) {  // relative luminance of an sRGB colour
  auto lin = [](double v) {
    v /= 255;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}
// The order of the arguments does not matter: black and white give 1.05 / 0.05 = 21, two equal
// colours give 1.
double contrast(art::Rgb a, art::Rgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(DiskSources, PackIntoTheResourceFileAndGiveTheSameBytesOnEveryBuild) {
  ASSERT_EQ(pack_status, 0) << "quillmar-dat pack refused the generated folder";
  EXPECT_EQ(fs::file_size(first.string() + ".dat"), 206538u);
  EXPECT_EQ(bytes_of(first.string() + ".dat"), bytes_of(second.string() + ".dat"));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(first)) {
    ++files;
    EXPECT_EQ(bytes_of(entry.path()), bytes_of(second / entry.path().filename()))
        << entry.path().filename() << " differs between two runs";
  }
  EXPECT_GE(files, 27);  // 18 pictures, 2 fonts, 7 texts
}

TEST_F(DiskSources, PicturesKeepToTheirColours) {
  // the panel area fades with the panel colours; what must stay lit stays below them, and the
  // title ink 190 belongs to the program's lettering alone
  // clang-format off
  const struct {
    // Rows and palette indexes are both inclusive ranges, and each row is checked over its full
    // width.
    std::string file;
    int first_row, last_row, lowest, highest;
  } cases[] = {
      {"menu.png", 28, 291, 191, 255},   {"footer.png", 0, 99, 0, 189},
      {"titlebar.png", 0, 27, 0, 189},   {"divider.png", 0, 7, 0, 189},
      {"button0.png", 0, 23, 0, 189},    {"button3_hi.png", 0, 23, 0, 189},
      {"button1.png", 0, 23, 0, 189},    {"button1_hi.png", 0, 23, 0, 189},
      {"button2.png", 0, 23, 0, 189},    {"button2_hi.png", 0, 23, 0, 189},
      {"button3.png", 0, 23, 0, 189},    {"button0_hi.png", 0, 23, 0, 189},
      {"button4.png", 0, 23, 0, 189},    {"button4_hi.png", 0, 23, 0, 189},
      {"button5.png", 0, 23, 0, 189},    {"button5_hi.png", 0, 23, 0, 189},
  };
  // clang-format on
  for (const auto& c : cases) {
    const art::Image img = picture(c.file.c_str());
    int stray = 0, first_x = -1, first_y = -1;
    for (int y = c.first_row; y <= c.last_row; ++y)
      for (int x = 0; x < img.width; ++x) {
        const int i = img.at(x, y);
        if (i < c.lowest || i > c.highest) {
          // Only the first stray pixel is kept, the topmost and then leftmost, since the scan goes
          // row by row.
          if (stray++ == 0) first_x = x, first_y = y;
        }
      }
    EXPECT_EQ(stray, 0) << c.file << ": " << stray << " pixels outside " << c.lowest << ".." << c.highest
                        << ", the first at (" << first_x << ", " << first_y << ")";
  }
}

TEST_F(DiskSources, InksReadOnWhatTheyAreDrawnOver) {
  art::Palette pal;
  const art::Image menu = picture("menu.png", &pal);
  const art::Image bar = picture("titlebar.png");
  const art::BitmapFont big = art::read_bitmap_font((first / "big_font.txt").string(), 16, 24);
  // the title ink over every pixel that a title's letters cover
  double worst = 1e9;
  for (const resources::TitleLine& line : resources::title_lines) {
    int pen = 0;
    for (uint8_t code : line) {
      // A gap moves the pen 8 pixels and a letter 16, so letter, gap, letter puts the second
      // letter at x = 24.
      if (code == resources::kTitleGapCode) {
        pen += 8;
        continue;
      }
      // Only lit glyph pixels count; glyph rows 0 to 23 fall on bar rows 2 to 25.
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 16; ++x)
          if (big.pixel(code, x, y)) worst = std::min(worst, contrast(pal[190], pal[bar.at(pen + x, 2 + y)]));
      pen += 16;
    }
  }
  EXPECT_GE(worst, 4.5) << "the title ink against the bar";
  // the panel ink over anything in the panel area
  worst = 1e9;
  // The worst pixel decides: one pixel of index 191 itself would give a ratio of 1 and fail.
  for (int y = 28; y < 292; ++y)
    for (int x = 0; x < 320; ++x) worst = std::min(worst, contrast(pal[191], pal[menu.at(x, y)]));
  EXPECT_GE(worst, 4.5) << "the panel ink against the panel area";
}

TEST_F(DiskSources, HighlightedButtonsArePlainlyBrighter) {
  art::Palette pal;
  // Read for its palette alone, which gives the button indexes their colours.
  picture("menu.png", &pal);
  for (int i = 0; i < 6; ++i) {
    const art::Image normal = picture(("button" + std::to_string(i) + ".png").c_str());
    const art::Image hi = picture(("button" + std::to_string(i) + "_hi.png").c_str());
    double sum_normal = 0, sum_hi = 0;
    int changed = 0, opaque = 0;
    for (size_t p = 0; p < normal.pixels.size(); ++p) {
      // Index 0 in the normal picture leaves that position out of both sums, so they cover the
      // same pixels and compare like averages.
      if (normal.pixels[p] == 0) continue;
      ++opaque;
      sum_normal += luminance(pal[normal.pixels[p]]);
      sum_hi += luminance(pal[hi.pixels[p]]);
      changed += normal.pixels[p] != hi.pixels[p];
    }
    EXPECT_GT(sum_hi, 2 * sum_normal) << "button " << i;
    // Integer arithmetic: with 100 counted pixels the limit is 75, so at least 76 must change.
    EXPECT_GT(changed, opaque * 3 / 4) << "button " << i;
  }
}

TEST_F(DiskSources, ZoomPicturesHoldDetailWhereTheyAreMagnified) {
  const art::Image z1 = picture("zoom1.png"), z2 = picture("zoom2.png");
  std::set<int> centre, all1, all2;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) {
      all1.insert(z1.at(x, y));
      all2.insert(z2.at(x, y));
      // This window is 80 by 50, a quarter of the picture each way, so four times magnified it
      // fills 320 by 200.
      if (x >= 120 && x < 200 && y >= 75 && y < 125) centre.insert(z1.at(x, y));
    }
  EXPECT_GE(centre.size(), 64u) << "the first picture's centre, seen four times magnified";
  EXPECT_GE(all1.size(), 200u) << "the first picture's gradients";
  EXPECT_LE(all2.size(), 16u) << "the emblem is drawn in a few flat colours";
}

}  // namespace
