// The whole resource file: packed from a generated source folder, loaded by the program's reader.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "resources/resources.h"
#include "resources/tables.h"
#include "sample_sources.h"
#include "support.h"

namespace {

using namespace resources;
using support::read_bytes;
using support::write_bytes;

// Packs one generated sample folder into a resource file, then checks what load_resources makes of
// that file, of longer and damaged copies, and of paths that are not regular files. The suite
// setup builds the folder, the sample and the packed bytes once, and the tests share them through
// static pointers, so a test spoils a copy and leaves good_ and good.dat as they are. What the
// loader fills is global and outlives a test, so a test loads what it needs before looking at it.
// The picture blocks also go through ilbmtoppm, a second reader that knows nothing of this
// program.
class ResourceFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir;
    sample_ = new sample::Sample(sample::make());
    sample::write(*sample_, *dir_ / "src");
    const support::Result r =
        support::run(support::kTool, {"pack", *dir_ / "src", *dir_ / "good.dat"}, *dir_);
    // A failed ASSERT returns from the setup at once, with good_ still null, so nothing below it
    // may be relied on after a failed pack.
    ASSERT_EQ(r.code, 0) << r.err;
    good_ = new std::vector<uint8_t>(read_bytes(*dir_ / "good.dat"));
    ASSERT_EQ(good_->size(), kFileBytes);
  }
  static void TearDownTestSuite() {
    delete good_;
    delete sample_;
    delete dir_;
  }

  // Compares the globals as they are now with the sample, so it must follow a successful load.
  // Only as many bytes as the source has are compared: what a buffer holds beyond them goes
  // unnoticed.
  static void expect_loaded_as_sample() {
    const sample::Sample& s = *sample_;
    auto same = [](const uint8_t* loaded, const std::vector<uint8_t>& source) {
      return std::memcmp(loaded, source.data(), source.size()) == 0;
    };
    const ResourceSet& r = resource_set;
    EXPECT_TRUE(same(r.zoom_picture_1, s.zoom1.pixels));
    EXPECT_TRUE(same(r.footer_picture, s.footer.pixels));
    EXPECT_TRUE(same(r.menu_background, s.menu.pixels));
    EXPECT_TRUE(same(r.title_background, s.titlebar.pixels));
    EXPECT_TRUE(same(r.zoom_picture_2, s.zoom2.pixels));
    EXPECT_TRUE(same(r.divider_strip, s.divider.pixels));
    EXPECT_TRUE(same(r.big_font, s.big_font));
    EXPECT_TRUE(same(r.small_font, s.small_font));
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(same(r.info_texts[k], s.info_codes[size_t(k)])) << "info " << k;
    EXPECT_TRUE(same(r.credits_text, s.credits_codes));
    for (int i = 0; i < kSongCount; ++i) {
      EXPECT_TRUE(same(song_buttons[size_t(i)].normal_image, s.buttons[size_t(i)].pixels)) << "button " << i;
      EXPECT_TRUE(same(song_buttons[size_t(i)].highlight_image, s.buttons_hi[size_t(i)].pixels))
          << "button " << i;
    }
    const PaletteBank& p = palette_bank;
    EXPECT_EQ(p.zoom_palette_1, s.zoom1.palette);
    EXPECT_EQ(p.zoom_palette_2, s.zoom2.palette);
    EXPECT_EQ(p.menu_palette, s.menu.palette);
    Palette white, dark = s.menu.palette;
    white.fill(255);
    // A colour takes three bytes, so colour 191 starts at byte 3 x 191 = 573 and the 65 colours
    // from there fill the last 195 of the 768 bytes.
    std::fill(dark.begin() + 573, dark.end(), 0);  // panel colours 191..255 black
    EXPECT_EQ(p.white_palette, white);
    EXPECT_EQ(p.black_palette, Palette{});
    EXPECT_EQ(p.menu_palette_dark, dark);
  }

  static support::TempDir* dir_;
  static sample::Sample* sample_;
  static std::vector<uint8_t>* good_;
};
support::TempDir* ResourceFile::dir_ = nullptr;
sample::Sample* ResourceFile::sample_ = nullptr;
std::vector<uint8_t>* ResourceFile::good_ = nullptr;

TEST_F(ResourceFile, EveryBufferHoldsItsSource) {
  load_resources((*dir_ / "good.dat").c_str());
  expect_loaded_as_sample();
  const uint8_t* images = resource_set.button_images;
  // Running sums of the button sizes: button 3 is 234 x 24 = 5616 bytes, which is the step from
  // 12888 to 18504. The six together take 29712 bytes, so a highlighted image lies that far behind
  // its normal one in the same buffer.
  const ptrdiff_t normal[6] = {0, 3168, 8640, 12888, 18504, 24984};
  for (int i = 0; i < kSongCount; ++i) {
    EXPECT_EQ(song_buttons[size_t(i)].normal_image - images, normal[i]);
    EXPECT_EQ(song_buttons[size_t(i)].highlight_image - images, normal[i] + 29712);
  }
  EXPECT_EQ(song_buttons[5].highlight_image - images, 54696);
}

TEST_F(ResourceFile, LoadingAgainReusesTheBuffersAndLongerFilesLoadTheSame) {
  load_resources((*dir_ / "good.dat").c_str());
  // A copy of the struct keeps the buffer addresses of the first load. Comparing the structs byte
  // for byte afterwards shows whether a buffer moved, not whether its contents changed.
  const ResourceSet first = resource_set;
  std::vector<uint8_t> longer = *good_;
  longer.resize(longer.size() + 5000, 0x5A);
  write_bytes(*dir_ / "longer.dat", longer);
  load_resources((*dir_ / "longer.dat").c_str());
  EXPECT_EQ(std::memcmp(&first, &resource_set, sizeof first), 0) << "buffers allocated again";
  expect_loaded_as_sample();
}

// The block's offset in the file.
uint32_t block_offset(int block) {
  // Blocks are numbered from 1 and lie end to end, so the offset is the sum of the lengths before
  // it: 0 for block 1, 134312 for block 5.
  uint32_t offset = 0;
  for (int b = 1; b < block; ++b) offset += kBlocks[b - 1].length;
  return offset;
}

// One way to damage a good file, with the message the loader must give for it. The damage is done
// to a fresh copy, so cases do not add up.
struct Failure {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> spoil;
  std::string message;  // after "<file>: "
};

TEST_F(ResourceFile, EveryFaultIsOneLineAndNothingStaysLoaded) {
  // In the packed blocks the FORM header takes 12 bytes, BMHD 28 and CMAP 776. That puts the CMAP
  // tag at byte 40, the BODY tag at 816 and the packed data at 824; the cases below aim at these
  // places.
  const uint32_t b3 = block_offset(3), b4 = block_offset(4), b5 = block_offset(5);
  const Failure failures[] = {
      {"1000 bytes", [](auto& f) { f.resize(1000); },
       "file is 1000 bytes, 205538 short of the 206538 the disk reads"},
      {"empty", [](auto& f) { f.clear(); }, "file is 0 bytes, 206538 short of the 206538 the disk reads"},
      {"one byte short", [](auto& f) { f.pop_back(); },
       "file is 206537 bytes, 1 short of the 206538 the disk reads"},
      {"ends inside a picture block", [&](auto& f) { f.resize(b4 + 10); },
       "file is 125126 bytes, 81412 short of the 206538 the disk reads"},
      {"no BODY", [&](auto& f) { f[b3 + 816 + 3] = 'X'; },
       "block 3 (menu background): no \"BODY\" chunk in its first 20000 bytes"},
      {"no CMAP", [&](auto& f) { f[b5 + 40] = 'X'; },
       "block 5 (second zoom picture): no \"CMAP\" chunk in its 6146 bytes"},
      {"packed data too short", [&](auto& f) { std::fill(f.begin() + b4 + 824, f.begin() + b5, 0x7F); },
       // 8,372 bytes of 129-byte literals give 64 x 128 + 115 = 8,307 of 8,960 bytes
       "block 4 (title-bar background): packed \"BODY\" data ends 653 bytes short of the 8960 the "
       "picture needs"},
      {"BODY tag in the block's last four bytes",
       [&](auto& f) {
         // The real tag has to go first, because the search stops at the first match. The new one
         // sits at 9192 of 9196 bytes, so its data would start at 9192 + 8 = 9200, beyond the
         // block, while the message gives the tag's own position.
         f[b4 + 816 + 3] = 'X';
         std::memcpy(f.data() + b5 - 4, "BODY", 4);
       },
       "block 4 (title-bar background): the \"BODY\" chunk at byte 9192 has no data before the "
       "block's end at byte 9196"},
      {"palette past the block's end",
       [&](auto& f) {
         // With the real CMAP tag broken, the search goes on to the one at 6146 - 100 = 6046. Its
         // data starts at 6054, and 6054 + 768 = 6822 is 676 past the end.
         f[b5 + 40] = 'X';
         std::memcpy(f.data() + b5 + 6146 - 100, "CMAP", 4);
       },
       "block 5 (second zoom picture): the \"CMAP\" chunk's 768 bytes at byte 6054 pass the block's "
       "end by 676"},
  };
  for (const Failure& failure : failures) {
    std::vector<uint8_t> bytes = *good_;
    failure.spoil(bytes);
    const std::string path = *dir_ / "bad.dat";
    write_bytes(path, bytes);
    load_resources((*dir_ / "good.dat").c_str());  // something loaded before
    try {
      load_resources(path.c_str());
      ADD_FAILURE() << failure.name << ": loaded";
    } catch (const ResourceError& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + failure.message) << failure.name;
    }
    // The good load just before had filled all of these, so null and zero here mean that the
    // failed load cleared them. The picture buffer itself stays allocated and is read below, which
    // is why it is compared with zeros and not with null.
    EXPECT_EQ(song_buttons[0].normal_image, nullptr) << failure.name;
    EXPECT_EQ(palette_bank.menu_palette, Palette{}) << failure.name;
    EXPECT_TRUE(std::all_of(resource_set.zoom_picture_1, resource_set.zoom_picture_1 + kZoomPictureBytes,
                            [](uint8_t b) { return b == 0; }))
        << failure.name;
  }
  // The buffers must still be usable after the whole series of refusals.
  load_resources((*dir_ / "good.dat").c_str());
  expect_loaded_as_sample();
}

// Not a file at all: refused before it is opened (a named pipe would wait for a writer for good).
TEST_F(ResourceFile, AFileThatCannotBeOpenedOrIsNotAFile) {
  const std::string missing = *dir_ / "missing.dat";
  const std::string folder = dir_->path();
  const std::string fifo = *dir_ / "fifo.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {missing, missing + ": cannot open: No such file or directory"},
      {folder, folder + ": is a directory, not a file"},
      {fifo, fifo + ": is a named pipe (FIFO), not a file"},
      {"/dev/zero", "/dev/zero: is a character device, not a file"},
  };
  for (const auto& [path, message] : cases) {
    try {
      load_resources(path.c_str());
      ADD_FAILURE() << path << ": loaded";
    } catch (const ResourceError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// What the fuzz target found (make fuzz keeps it in tests/resources/findings/, a .dat file for
// each input): each loads or is refused in one line that names it, and a refused one leaves
// nothing loaded; the ASan build sees that no read leaves the file's buffers.
TEST_F(ResourceFile, WhatTheFuzzTargetFoundLoadsOrIsRefusedInOneLine) {
  const std::filesystem::path findings = std::filesystem::path(QUILL_SOURCE_DIR) / "tests/resources/findings";
  for (const auto& entry : std::filesystem::directory_iterator(findings)) {
    // Other files in the folder are passed over, so an input takes part only under the .dat
    // extension.
    if (entry.path().extension() != ".dat") continue;
    const std::string path = entry.path().string();
    SCOPED_TRACE(entry.path().filename().string());
    load_resources((*dir_ / "good.dat").c_str());  // something loaded before
    try {
      load_resources(path.c_str());
    } catch (const ResourceError& e) {
      const std::string what = e.what();
      // Searching backwards from position 0 can match only at the start, so this asks whether the
      // message begins with the path.
      EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      EXPECT_EQ(song_buttons[0].normal_image, nullptr);
    }
  }
}

// netpbm's ILBM reader opens each picture block as cut out of the file, padding and all.
TEST_F(ResourceFile, PictureBlocksOpenInIlbmtoppm) {
  const sample::Sample& s = *sample_;
  struct Picture {
    int block;
    const dat::Image* image;
    const Palette* palette;
  };
  // The footer, menu and title-bar blocks are expected to carry the menu's palette; the two zoom
  // pictures have their own.
  const Picture pictures[] = {{1, &s.zoom1, &s.zoom1.palette},
                              {2, &s.footer, &s.menu.palette},
                              {3, &s.menu, &s.menu.palette},
                              {4, &s.titlebar, &s.menu.palette},
                              {5, &s.zoom2, &s.zoom2.palette}};
  for (const Picture& p : pictures) {
    const uint32_t at = block_offset(p.block);
    const std::vector<uint8_t> block(good_->begin() + at, good_->begin() + at + kBlocks[p.block - 1].length);
    write_bytes(*dir_ / "block.iff", block);
    const support::Result r = support::run("ilbmtoppm", {*dir_ / "block.iff"}, *dir_);
    ASSERT_EQ(r.code, 0) << "block " << p.block << ": " << r.err;
    std::string expected =
        "P6\n" + std::to_string(p.image->width) + " " + std::to_string(p.image->height) + "\n255\n";
    for (uint8_t index : p.image->pixels) {
      // A binary PPM holds red, green and blue for a pixel, so an index becomes three palette
      // bytes: index 5 gives bytes 15 to 17.
      expected.append(reinterpret_cast<const char*>(p.palette->data() + 3 * index), 3);
    }
    // EXPECT_TRUE keeps a mismatch from printing two whole binary pictures, as EXPECT_EQ would.
    EXPECT_TRUE(r.out == expected) << "block " << p.block << ": ilbmtoppm's picture differs";
  }
}

}  // namespace
