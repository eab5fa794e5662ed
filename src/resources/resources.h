#pragma once
// The resource file: 17 blocks of fixed lengths read in order into fixed buffers. load_resources
// writes resource_set, palette_bank and the buttons' image addresses, and nothing else; the rest
// read them.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "display/palette.h"

namespace resources {

using display::Palette;

inline constexpr uint32_t kFileBytes = 206538;  // bytes read; anything after is never read
inline constexpr uint32_t kTagWindow = 20000;   // tags must begin in a block's first 20,000 bytes

// Block lengths in file order.
inline constexpr uint32_t kZoom1Block = 59444, kFooterBlock = 21736, kMenuBlock = 43936, kTitleBlock = 9196,
                          kZoom2Block = 6146;
inline constexpr uint32_t kDividerBytes = 2800, kPaletteBytes = 768, kButtonBytes = 59424,
                          kBigFontBytes = 1296, kSmallFontBytes = 272, kInfoTextBytes = 228,
                          kCreditsBytes = 152;
// Unpacked sizes.
inline constexpr uint32_t kZoomPictureBytes = 64000, kFooterBytes = 32000, kMenuBytes = 93440,
                          kTitleBytes = 8960, kPanelBytes = 84480, kReadBufferBytes = 100000;
inline constexpr uint32_t kHighlightOffset = 29712;  // normal image to highlighted image

struct PaletteBank {
  Palette white_palette{};
  Palette black_palette{};
  Palette zoom_palette_1{};
  Palette zoom_palette_2{};
  Palette menu_palette{};
  Palette menu_palette_dark{};  // menu_palette with entries 191..255 black
};

// Every buffer is allocated once by load_resources and kept until the program ends.
struct ResourceSet {
  uint8_t* button_images = nullptr;     // 59,424
  uint8_t* read_buffer = nullptr;       // 100,000
  uint8_t* menu_background = nullptr;   // 93,440: 320 x 292
  uint8_t* footer_picture = nullptr;    // 32,000: 320 x 100
  uint8_t* divider_strip = nullptr;     // 2,800: 350 x 8
  uint8_t* title_work = nullptr;        // 8,960: 320 x 28, not loaded
  uint8_t* title_background = nullptr;  // 8,960
  uint8_t* big_font = nullptr;          // 1,296: 27 glyphs of 16 x 24
  uint8_t* small_font = nullptr;        // 272: 34 glyphs of 8 x 8
  uint8_t* zoom_picture_1 = nullptr;    // 64,000: 320 x 200
  uint8_t* zoom_picture_2 = nullptr;    // 64,000
  uint8_t* panel_work = nullptr;        // 84,480: 320 x 264, not loaded
  uint8_t* info_texts[6] = {};          // 228 each: 6 lines of 38 small-font codes
  uint8_t* credits_text = nullptr;      // 152: 8 lines of 19 big-font codes
};

extern ResourceSet resource_set;
extern PaletteBank palette_bank;

// Why the resource file cannot be used; what() is one line naming the file and the fault.
struct ResourceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The 17 blocks in file order: what each holds (for messages) and its length.
struct BlockInfo {
  const char* holds;
  uint32_t length;
};
inline constexpr int kBlockCount = 17;
inline constexpr BlockInfo kBlocks[kBlockCount] = {
    {"first zoom picture", kZoom1Block},  {"footer picture", kFooterBlock},
    {"menu background", kMenuBlock},      {"title-bar background", kTitleBlock},
    {"second zoom picture", kZoom2Block}, {"divider strip", kDividerBytes},
    {"menu palette", kPaletteBytes},      {"button images", kButtonBytes},
    {"big font", kBigFontBytes},          {"small font", kSmallFontBytes},
    {"info text 0", kInfoTextBytes},      {"info text 1", kInfoTextBytes},
    {"info text 2", kInfoTextBytes},      {"info text 3", kInfoTextBytes},
    {"info text 4", kInfoTextBytes},      {"info text 5", kInfoTextBytes},
    {"credits text", kCreditsBytes}};
inline constexpr int kPictureBlocks = 5;  // blocks 1..5 are chunked pictures

// Fills everything or throws ResourceError; never leaves partial data behind as loaded: on a
// failure the loaded buffers and palettes are cleared and the button image addresses are null.
// The buffers are allocated by the first call only; later calls load into the same buffers.
void load_resources(const char* file_name);
// The same from a stream already open for reading (not closed here); `file_name` names it in
// messages.
void load_resources_from(std::FILE* file, const char* file_name);
// The next block of `block_length` bytes: "BODY" unpacked to exactly `size` bytes, and "CMAP"
// copied to `palette` when it is not null.
void load_chunk_image(std::FILE* file, uint32_t block_length, uint8_t* destination, uint32_t size,
                      uint8_t* palette);
// Offset of the tagged chunk's data (tag position + 8), or -1 when the tag is absent.
int32_t find_chunk(const uint8_t* block, uint32_t length, const char tag[4]);
// ByteRun1 with -128 as a run of 129; writes exactly `size` bytes unless the packed data ends at
// `block_end` first (returns false then). Never reads at or past `block_end`.
bool unpack_rle(const uint8_t* packed, const uint8_t* block_end, uint8_t* destination, uint32_t size);

}  // namespace resources
