/*
 * Loads the disk's resource file into the shared resource_set and palette_bank. load_resources
 * finds and opens the file, and load_resources_from makes sure the buffers exist and walks the
 * blocks in file order. Picture blocks pass through the one read buffer to be searched for their
 * tags and unpacked; the other blocks are read straight into place. The button addresses and the
 * dark palette are derived only after every block is in. When a block fails, what was loaded is
 * cleared before the error reaches the caller.
 */
#include "resources/resources.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "platform/data_folder.h"
#include "platform/file_kind.h"
#include "resources/tables.h"

namespace resources {

ResourceSet resource_set;
PaletteBank palette_bank;

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A message longer than 511 characters is cut there: vsnprintf keeps the last of the 512 bytes for
// the terminating zero.
std::string format(const char* fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  return line;
}

// The stream ended inside a block: `got` of its bytes were there.
struct ShortRead : ResourceError {
  // The count travels with the exception so that read_all can turn a position inside one block
  // into a size for the whole file.
  ShortRead(uint32_t got_bytes, uint32_t length)
      : ResourceError(format("the file ends %u bytes into this block of %u", got_bytes, length)),
        got(got_bytes) {}
  uint32_t got;
};

// One read of the block's full length, straight into `destination`.
void read_block(std::FILE* file, uint8_t* destination, uint32_t length) {
  // fread need not set errno when it fails, so an old value is cleared first; a zero afterwards
  // gives the plain "read error" text.
  errno = 0;
  const size_t got = std::fread(destination, 1, length, file);
  if (got == length) return;
  if (std::ferror(file)) {
    throw ResourceError(format("cannot read: %s", errno ? std::strerror(errno) : "read error"));
  }
  throw ShortRead(static_cast<uint32_t>(got), length);
}

// Bytes written; `size` when the packed data held enough.
uint32_t unpack_count(const uint8_t* packed, const uint8_t* block_end, uint8_t* destination, uint32_t size) {
  // A control byte of 0..127 copies that many plus one literal bytes; a negative one repeats the
  // next byte 1 - control times. So 2 copies 3 bytes, -1 repeats a byte twice and -128 repeats it
  // 129 times. The subtraction is done in int, so -128 does not overflow.
  uint32_t written = 0;
  while (written < size) {
    if (packed >= block_end) return written;
    const int8_t control = static_cast<int8_t>(*packed++);
    // Both kinds of run are cut to the room left, so a last run that overshoots the picture is
    // dropped past `size` and not written beyond the destination.
    const uint32_t left = size - written;
    if (control >= 0) {
      const uint32_t wanted = std::min<uint32_t>(static_cast<uint32_t>(control) + 1, left);
      // A literal run that the block's end cuts off still delivers the bytes that are there, which
      // keeps the returned count exact for the error message.
      const uint32_t there =
          static_cast<uint32_t>(std::min<ptrdiff_t>(block_end - packed, static_cast<ptrdiff_t>(wanted)));
      std::memcpy(destination + written, packed, there);
      written += there;
      packed += there;
      if (there < wanted) return written;
    } else {
      if (packed >= block_end) return written;
      const uint8_t value = *packed++;
      const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(1 - control), left);
      std::memset(destination + written, value, count);
      written += count;
    }
  }
  return written;
}

std::string window_words(uint32_t length) {
  // A 4-byte tag starting at the window's last position, 19,999, ends at byte 20,002, so only a
  // block of 20,003 bytes or more has the whole window searched.
  return length >= kTagWindow + 3 ? format("in its first %u bytes", kTagWindow)
                                  : format("in its %u bytes", length);
}

// Nothing half-loaded may look loaded: clear every loaded buffer and palette.
void clear_loaded() {
  const ResourceSet& r = resource_set;
  // The read buffer and the two work buffers are left out, as no block is loaded into them for
  // later use. A buffer added to read_all's tables belongs here too.
  const std::pair<uint8_t*, uint32_t> loaded[] = {
      {r.button_images, kButtonBytes},       {r.menu_background, kMenuBytes},
      {r.footer_picture, kFooterBytes},      {r.divider_strip, kDividerBytes},
      {r.title_background, kTitleBytes},     {r.big_font, kBigFontBytes},
      {r.small_font, kSmallFontBytes},       {r.zoom_picture_1, kZoomPictureBytes},
      {r.zoom_picture_2, kZoomPictureBytes}, {r.info_texts[0], kInfoTextBytes},
      {r.info_texts[1], kInfoTextBytes},     {r.info_texts[2], kInfoTextBytes},
      {r.info_texts[3], kInfoTextBytes},     {r.info_texts[4], kInfoTextBytes},
      {r.info_texts[5], kInfoTextBytes},     {r.credits_text, kCreditsBytes}};
  for (const auto& [buffer, bytes] : loaded) {
    if (buffer) std::memset(buffer, 0, bytes);
  }
  palette_bank.zoom_palette_1.fill(0);
  palette_bank.zoom_palette_2.fill(0);
  palette_bank.menu_palette.fill(0);
  palette_bank.menu_palette_dark.fill(0);
  // After an earlier successful load these still point into the button buffer, which has just been
  // zeroed.
  for (SongButton& button : song_buttons) {
    button.normal_image = nullptr;
    button.highlight_image = nullptr;
  }
}

// Every buffer once, in the order of the set; a later call finds them in place.
void allocate_once(const char* file_name) {
  ResourceSet& r = resource_set;
  // One pointer can stand for the whole set because the slots are filled only after every
  // allocation has succeeded.
  if (r.button_images) return;
  struct Want {
    uint8_t** slot;
    uint32_t bytes;
    const char* what;
  };
  const Want wants[] = {{&r.button_images, kButtonBytes, "button images"},
                        {&r.read_buffer, kReadBufferBytes, "read buffer"},
                        {&r.menu_background, kMenuBytes, "menu background"},
                        {&r.footer_picture, kFooterBytes, "footer picture"},
                        {&r.divider_strip, kDividerBytes, "divider strip"},
                        {&r.title_work, kTitleBytes, "title-bar work buffer"},
                        {&r.title_background, kTitleBytes, "title-bar background"},
                        {&r.big_font, kBigFontBytes, "big font"},
                        {&r.small_font, kSmallFontBytes, "small font"},
                        {&r.zoom_picture_1, kZoomPictureBytes, "first zoom picture"},
                        {&r.zoom_picture_2, kZoomPictureBytes, "second zoom picture"},
                        {&r.panel_work, kPanelBytes, "panel work buffer"},
                        {&r.info_texts[0], kInfoTextBytes, "info text 0"},
                        {&r.info_texts[1], kInfoTextBytes, "info text 1"},
                        {&r.info_texts[2], kInfoTextBytes, "info text 2"},
                        {&r.info_texts[3], kInfoTextBytes, "info text 3"},
                        {&r.info_texts[4], kInfoTextBytes, "info text 4"},
                        {&r.info_texts[5], kInfoTextBytes, "info text 5"},
                        {&r.credits_text, kCreditsBytes, "credits text"}};
  uint8_t* got[std::size(wants)] = {};
  for (size_t i = 0; i < std::size(wants); ++i) {
    // The trailing parentheses zero the memory, so the work buffers, which no block fills, start
    // out defined as well.
    got[i] = new (std::nothrow) uint8_t[wants[i].bytes]();
    if (!got[i]) {
      // Nothing has been stored in resource_set yet, so freeing these leaves it as it was and a
      // later call can try again from the start.
      for (size_t k = 0; k < i; ++k) delete[] got[k];
      throw ResourceError(format("%s: out of memory: cannot allocate %u bytes for the %s", file_name,
                                 wants[i].bytes, wants[i].what));
    }
  }
  for (size_t i = 0; i < std::size(wants); ++i) *wants[i].slot = got[i];
}

void set_button_images() {
  // The normal images lie one after another in the first half of the buffer and the highlighted
  // ones in the same order 29,712 bytes later, half of 59,424. The image sizes must therefore add
  // up to no more than 29,712.
  uint32_t offset = 0;
  for (SongButton& button : song_buttons) {
    button.normal_image = resource_set.button_images + offset;
    button.highlight_image = button.normal_image + kHighlightOffset;
    offset += static_cast<uint32_t>(button.image_size);
  }
}

void build_dark_palette() {
  // kPanelFirstByte counts palette bytes, not entries. The menu palette must be loaded before this
  // copy is taken.
  Palette& dark = palette_bank.menu_palette_dark;
  std::copy_n(palette_bank.menu_palette.begin(), display::kPanelFirstByte, dark.begin());
  std::fill(dark.begin() + display::kPanelFirstByte, dark.end(), 0);
}

void read_all(std::FILE* file, const char* file_name) {
  ResourceSet& r = resource_set;
  PaletteBank& p = palette_bank;
  struct Picture {
    uint8_t* destination;
    uint32_t size;
    uint8_t* palette;
  };
  // clang-format off
  const Picture pictures[kPictureBlocks] = {
      {r.zoom_picture_1, kZoomPictureBytes, p.zoom_palette_1.data()},
      {r.footer_picture, kFooterBytes, nullptr},
      {r.menu_background, kMenuBytes, nullptr},
      {r.title_background, kTitleBytes, nullptr},
      {r.zoom_picture_2, kZoomPictureBytes, p.zoom_palette_2.data()}};
  // Indexed from the first block after the pictures: block index 6, the menu palette, is raw[1].
  // There is no size check here, so each destination must hold the full length kBlocks gives.
  uint8_t* const raw[kBlockCount - kPictureBlocks] = {
      r.divider_strip, p.menu_palette.data(), r.button_images, r.big_font,
      r.small_font,    r.info_texts[0],       r.info_texts[1], r.info_texts[2],
      r.info_texts[3], r.info_texts[4],       r.info_texts[5], r.credits_text};
  // clang-format on

  uint32_t offset = 0;
  for (int block = 0; block < kBlockCount; ++block) {
    const BlockInfo& info = kBlocks[block];
    try {
      if (block < kPictureBlocks) {
        const Picture& picture = pictures[block];
        load_chunk_image(file, info.length, picture.destination, picture.size, picture.palette);
      } else {
        read_block(file, raw[block - kPictureBlocks], info.length);
      }
    } catch (const ShortRead& e) {
      // `offset` counts the complete blocks before this one. A file that ends 100 bytes into the
      // second block gives 59,444 + 100 = 59,544 bytes, 146,994 short of 206,538.
      const uint32_t total = offset + e.got;
      throw ResourceError(format("%s: file is %u bytes, %u short of the %u the disk reads", file_name, total,
                                 kFileBytes - total, kFileBytes));
    } catch (const ResourceError& e) {
      throw ResourceError(format("%s: block %d (%s): %s", file_name, block + 1, info.holds, e.what()));
    }
    offset += info.length;
  }
}

}  // namespace

int32_t find_chunk(const uint8_t* block, uint32_t length, const char tag[4]) {
  // Without this the unsigned `length - 4` below would wrap round to a huge number.
  if (length < 4) return -1;
  // The last start at which a whole tag still fits: 96 in a block of 100 bytes, and never past
  // 19,999.
  const uint32_t last = std::min(kTagWindow - 1, length - 4);
  for (uint32_t p = 0; p <= last; ++p) {
    uint32_t k = 0;
    while (k < 4 && block[p + k] == static_cast<uint8_t>(tag[k])) ++k;
    // Skips the tag and the four bytes after it, which are not examined. The first match wins, and
    // the result can lie past the block's end: a tag in the last four bytes gives length + 4, so
    // callers must check it.
    if (k == 4) return static_cast<int32_t>(p + 8);
  }
  return -1;
}

bool unpack_rle(const uint8_t* packed, const uint8_t* block_end, uint8_t* destination, uint32_t size) {
  // On false the bytes unpacked so far stay in the destination.
  return unpack_count(packed, block_end, destination, size) == size;
}

void load_chunk_image(std::FILE* file, uint32_t block_length, uint8_t* destination, uint32_t size,
                      uint8_t* palette) {
  // Every picture block reuses this buffer, so its contents last only until the next call.
  uint8_t* block = resource_set.read_buffer;
  if (!block) throw ResourceError("the read buffer is not allocated");
  if (block_length > kReadBufferBytes) {
    throw ResourceError(format("a block of %u bytes is longer than the read buffer", block_length));
  }
  read_block(file, block, block_length);
  const uint8_t* block_end = block + block_length;

  const int32_t body = find_chunk(block, block_length, kTagBody);
  if (body < 0) {
    throw ResourceError(format("no \"BODY\" chunk %s", window_words(block_length).c_str()));
  }
  if (static_cast<uint32_t>(body) >= block_length) {  // the tag is among the block's last 8 bytes
    throw ResourceError(format("the \"BODY\" chunk at byte %u has no data before the block's end at byte %u",
                               static_cast<uint32_t>(body) - 8, block_length));
  }
  const uint8_t* packed = block + body;
  // Unpacking is bounded by the block's end, not by a length stored in the chunk. The destination
  // is written before the palette is checked, so a later throw leaves it filled;
  // load_resources_from does the clearing.
  const uint32_t written = unpack_count(packed, block_end, destination, size);
  if (written < size) {
    throw ResourceError(
        format("packed \"BODY\" data ends %u bytes short of the %u the picture needs", size - written, size));
  }

  if (!palette) return;
  // Searched from the block's start again, so the two chunks may come in either order.
  const int32_t cmap = find_chunk(block, block_length, kTagCmap);
  if (cmap < 0) {
    throw ResourceError(format("no \"CMAP\" chunk %s", window_words(block_length).c_str()));
  }
  const uint32_t start = static_cast<uint32_t>(cmap);
  // A palette that ends exactly with the block is accepted: in a block of 6,146 bytes it may start
  // at 5,378 at the latest.
  if (start + kPaletteBytes > block_length) {
    throw ResourceError(format("the \"CMAP\" chunk's %u bytes at byte %u pass the block's end by %u",
                               kPaletteBytes, start, start + kPaletteBytes - block_length));
  }
  std::memcpy(palette, block + start, kPaletteBytes);
}

void load_resources_from(std::FILE* file, const char* file_name) {
  // Set before anything can throw and untouched by clear_loaded, so plain white and black are
  // usable even after a failed load.
  palette_bank.white_palette.fill(255);
  palette_bank.black_palette.fill(0);
  allocate_once(file_name);
  try {
    read_all(file, file_name);
  } catch (...) {
    clear_loaded();
    throw;
  }
  // These two wait for a complete load: the catch above has left the button addresses null on
  // failure, and the dark palette copies one just read.
  set_button_images();
  build_dark_palette();
}

void load_resources(const char* file_name) {
  // Repeated from load_resources_from because the checks below can throw before that function
  // runs. Its own allocate_once then finds the buffers in place and returns at once.
  palette_bank.white_palette.fill(255);
  palette_bank.black_palette.fill(0);
  allocate_once(file_name);
  const std::string path = pc::data_file(file_name);
  // Checked before opening, since on some systems fopen accepts a directory and only the read
  // fails, with a less clear message.
  if (const char* what = pc::not_a_regular_file(path.c_str())) {
    clear_loaded();
    throw ResourceError(format("%s: is %s, not a file", file_name, what));
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    clear_loaded();
    throw ResourceError(format("%s: cannot open: %s", file_name, std::strerror(errno)));
  }
  try {
    load_resources_from(file, file_name);
  } catch (...) {
    // The loaded data has already been dealt with by the callee, which never closes the stream;
    // closing it is left to this function on both paths.
    std::fclose(file);
    throw;
  }
  std::fclose(file);
}

}  // namespace resources
