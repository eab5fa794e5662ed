#include <algorithm>
#include <cstring>

#include "dat.h"
#include "resources/resources.h"
#include "resources/tables.h"

namespace dat {

namespace {

using resources::kBlocks;

// The FORM's fixed layout: "BMHD" at 12, "CMAP" at 40 (data at 48), "BODY" at 816 (data at 824).
constexpr int32_t kCmapData = 48, kBodyData = 824;

// The palette entries under a tag found inside the CMAP data.
std::string palette_entries_of(int32_t tag_data) {
  const int first_byte = tag_data - 8 - kCmapData;
  return "entries " + std::to_string(first_byte / 3) + " to " + std::to_string((first_byte + 3) / 3);
}

// A picture block: the FORM, then zeros to the block's length. False with a problem when it does
// not fit or when the reader would not find its chunks where they are.
bool picture_block(const Image& image, const Palette& palette, const std::string& picture_path,
                   const std::string& palette_path, int block, bool palette_read, int page_height,
                   std::vector<uint8_t>& file, BlockUse& use, Problems& problems) {
  const uint32_t length = kBlocks[block].length;
  const std::vector<uint8_t> form = make_pbm(image, palette, page_height);
  use.used = static_cast<uint32_t>(form.size());
  const std::string block_name = "block " + std::to_string(block + 1) + " (" + kBlocks[block].holds + ")";
  if (form.size() > length) {
    problems.push_back(picture_path + ": packs into " + std::to_string(form.size()) + " bytes, " +
                       std::to_string(form.size() - length) + " more than " + block_name + " holds (" +
                       std::to_string(length) + "); use fewer colour changes along the rows");
    return false;
  }
  // The reader takes the first "BODY" (and "CMAP") anywhere in the block: a palette that holds
  // those four bytes would be taken for the chunk.
  const int32_t body =
      resources::find_chunk(form.data(), static_cast<uint32_t>(form.size()), resources::kTagBody);
  if (body != kBodyData) {
    const std::string problem = palette_path + ": the palette holds the bytes \"BODY\" (" +
                                palette_entries_of(body) +
                                "), which the program would take for the packed picture; change "
                                "one of those colours";
    // The menu palette goes with three pictures: tell it once.
    if (std::find(problems.begin(), problems.end(), problem) == problems.end()) {
      problems.push_back(problem);
    }
    return false;
  }
  if (palette_read) {
    const int32_t cmap =
        resources::find_chunk(form.data(), static_cast<uint32_t>(form.size()), resources::kTagCmap);
    if (cmap != kCmapData) {
      problems.push_back(picture_path + ": the reader would not find its palette in " + block_name);
      return false;
    }
  }
  file.insert(file.end(), form.begin(), form.end());
  file.resize(file.size() + (length - form.size()), 0);
  return true;
}

// Exactly `n` bytes: a source that failed (and was told) leaves zeros.
void append(std::vector<uint8_t>& file, const std::vector<uint8_t>& bytes, size_t n) {
  if (bytes.size() == n) {
    file.insert(file.end(), bytes.begin(), bytes.end());
  } else {
    file.resize(file.size() + n, 0);
  }
}
void append(std::vector<uint8_t>& file, const Palette& palette) {
  file.insert(file.end(), palette.begin(), palette.end());
}

}  // namespace

bool build_file(const Sources& s, const std::string& dir, std::vector<uint8_t>& file,
                std::array<BlockUse, 17>& use, Problems& problems) {
  const size_t before = problems.size();
  file.clear();
  file.reserve(resources::kFileBytes);
  const std::string menu_png = dir + "/menu.png";
  struct Picture {
    const Image* image;
    const char* name;
    const Palette* palette;
    const char* palette_name;
    bool palette_read;
    int page_height;
    uint32_t size;  // unpacked bytes
  };
  const Picture pictures[resources::kPictureBlocks] = {
      {&s.zoom1, "zoom1.png", &s.zoom1.palette, "zoom1.png", true, 200, resources::kZoomPictureBytes},
      {&s.footer, "footer.png", &s.menu.palette, "menu.png", false, 400, resources::kFooterBytes},
      {&s.menu, "menu.png", &s.menu.palette, "menu.png", false, 400, resources::kMenuBytes},
      {&s.titlebar, "titlebar.png", &s.menu.palette, "menu.png", false, 400, resources::kTitleBytes},
      {&s.zoom2, "zoom2.png", &s.zoom2.palette, "zoom2.png", true, 200, resources::kZoomPictureBytes}};

  uint32_t offset = 0;
  for (size_t b = 0; b < resources::kBlockCount; ++b) {
    use[b].offset = offset;
    use[b].length = kBlocks[b].length;
    use[b].used = kBlocks[b].length;
    offset += kBlocks[b].length;
  }
  for (int b = 0; b < resources::kPictureBlocks; ++b) {
    const Picture& p = pictures[b];
    const bool usable = p.image->pixels.size() == size_t(p.image->width) * size_t(p.image->height) &&
                        p.image->width == 320 && p.image->height * 320 == int(p.size);
    if (!usable || !picture_block(*p.image, *p.palette, dir + "/" + p.name, dir + "/" + p.palette_name, b,
                                  p.palette_read, p.page_height, file, use[size_t(b)], problems)) {
      file.resize(use[size_t(b)].offset + kBlocks[b].length, 0);  // keep going to tell every block
    }
  }
  append(file, s.divider.pixels, resources::kDividerBytes);
  append(file, s.menu.palette);
  for (size_t i = 0; i < resources::kSongCount; ++i)
    append(file, s.buttons[i].pixels, size_t(resources::song_buttons[i].image_size));
  for (size_t i = 0; i < resources::kSongCount; ++i)
    append(file, s.buttons_hi[i].pixels, size_t(resources::song_buttons[i].image_size));
  append(file, s.big_font.bits, resources::kBigFontBytes);
  append(file, s.small_font.bits, resources::kSmallFontBytes);
  for (const auto& text : s.info_texts) append(file, text, resources::kInfoTextBytes);
  append(file, s.credits_text, resources::kCreditsBytes);
  if (problems.size() != before) return false;
  if (file.size() != resources::kFileBytes) {
    problems.push_back(dir + ": internal error: the file came to " + std::to_string(file.size()) +
                       " bytes, not " + std::to_string(resources::kFileBytes));
    return false;
  }
  return true;
}

}  // namespace dat
