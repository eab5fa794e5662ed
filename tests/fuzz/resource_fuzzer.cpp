// libFuzzer target: an input is a whole resource file. The reader must load it or throw its one
// line, never read outside its buffers; its chunk search and unpacker see the input as one block.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "resources/resources.h"
#include "resources/tables.h"

namespace {

uint8_t unpacked[resources::kMenuBytes];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read one past its end is caught.
  std::vector<uint8_t> block(data, data + size);
  const uint32_t length = static_cast<uint32_t>(size);
  const int32_t body = resources::find_chunk(block.data(), length, resources::kTagBody);
  const int32_t cmap = resources::find_chunk(block.data(), length, resources::kTagCmap);
  if (body >= 0 && static_cast<uint32_t>(body) <= length) {
    const uint32_t want = size >= 2 ? (block[0] | block[1] << 8) % (sizeof unpacked + 1) : 0;
    resources::unpack_rle(block.data() + body, block.data() + size, unpacked, want);
  }
  if (cmap >= 0 && static_cast<uint32_t>(cmap) > length + 4) __builtin_trap();

  std::FILE* file = fmemopen(size ? block.data() : nullptr, size ? size : 1, "rb");
  if (!file) return 0;
  if (size == 0) std::fgetc(file);  // an empty stream
  try {
    resources::load_resources_from(file, "fuzz.dat");
    // Loaded: every pointer the program will use points into its buffers.
    for (const resources::SongButton& b : resources::song_buttons) {
      if (!b.normal_image || b.highlight_image != b.normal_image + resources::kHighlightOffset)
        __builtin_trap();
    }
  } catch (const resources::ResourceError& e) {
    const char* what = e.what();
    if (std::strncmp(what, "fuzz.dat: ", 10) != 0 || std::strchr(what, '\n')) __builtin_trap();
    if (resources::song_buttons[0].normal_image) __builtin_trap();  // nothing left loaded
  }
  std::fclose(file);
  return 0;
}
