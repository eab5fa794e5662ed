// Chunk search and byte-run unpacking, each block placed against an unreadable page so that any
// read past its end faults.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources/resources.h"
#include "resources/tables.h"

namespace {

using resources::find_chunk;
using resources::unpack_rle;

// `bytes` copied so that they end right where an inaccessible page begins.
class GuardedBlock {
 public:
  // Rounds the size up to whole pages and adds one, then puts the guard page behind them. With
  // 4096-byte pages, 100 bytes get two data pages; the guard starts at 8192 and the block at 8092.
  // The extra page means that an empty block still has a valid address, with begin equal to end.
  explicit GuardedBlock(const std::vector<uint8_t>& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    data_pages_ = (bytes.size() + page - 1) / page + 1;
    total_ = (data_pages_ + 1) * page;
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // mmap reports failure with MAP_FAILED, which is not null.
    if (base_ == MAP_FAILED) std::abort();
    uint8_t* guard = base_ + data_pages_ * page;
    mprotect(guard, page, PROT_NONE);
    begin_ = guard - bytes.size();
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(begin_, bytes.data(), bytes.size());
  }
  ~GuardedBlock() { munmap(base_, total_); }
  // A copy would unmap the same pages a second time.
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;
  const uint8_t* begin() const { return begin_; }
  const uint8_t* end() const { return base_ + data_pages_ * size_t(sysconf(_SC_PAGESIZE)); }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* begin_ = nullptr;
  size_t data_pages_ = 0, total_ = 0;
};

// A block full of 'B' with texts laid over it, and the offset find_chunk must return: that of the
// chunk's data, 8 bytes past the tag for the tag and its length field, or -1.
struct ChunkCase {
  const char* name;
  uint32_t length;
  std::vector<std::pair<uint32_t, std::string>> placed;  // bytes written at positions
  int32_t expected;
};

// The search tries positions 0 to 19999, so a tag at 19999 gives 20007 and one at 20000 gives -1.
// It needs only the four tag bytes inside the block: a tag at 496 of 500 gives 504, past the end,
// so the caller has to check the result before reading there.
TEST(FindChunk, FirstFourByteMatchInTheWindow) {
  const ChunkCase cases[] = {
      {"tag at 0", 100, {{0, "BODY"}}, 8},
      {"three bytes equal, fourth not, then the tag", 100, {{10, "BODX"}, {14, "BODY"}}, 22},
      {"a partial match overlapping the tag", 100, {{20, "BOBODY"}}, 30},
      {"last position of the window", 30000, {{19999, "BODY"}}, 20007},
      {"first position past the window", 30000, {{20000, "BODY"}}, -1},
      {"window ends with the block's last position", 20003, {{19999, "BODY"}}, 20007},
      {"tag ends at the block's end", 500, {{496, "BODY"}}, 504},
      {"tag would pass the block's end", 500, {{497, "BOD"}}, -1},
      {"first of two occurrences", 1000, {{700, "BODY"}, {300, "BODY"}}, 308},
      {"inside another chunk's data", 100, {{0, "CMAP"}, {4, "\x01\x01\x01\x04"}, {8, "BODY"}}, 16},
      {"block shorter than a tag", 3, {{0, "BOD"}}, -1},
      {"empty block", 0, {}, -1},
  };
  for (const ChunkCase& c : cases) {
    std::vector<uint8_t> bytes(c.length, 'B');  // every position starts like the tag
    for (const auto& [at, text] : c.placed) std::memcpy(bytes.data() + at, text.data(), text.size());
    const GuardedBlock block(bytes);
    EXPECT_EQ(find_chunk(block.begin(), c.length, resources::kTagBody), c.expected) << c.name;
  }
}

TEST(FindChunk, OtherTagsAreIgnored) {
  std::vector<uint8_t> bytes(64, 0);
  std::memcpy(bytes.data() + 4, "BODY", 4);
  std::memcpy(bytes.data() + 40, "CMAP", 4);
  const GuardedBlock block(bytes);
  EXPECT_EQ(find_chunk(block.begin(), 64, resources::kTagCmap), 48);
  EXPECT_EQ(find_chunk(block.begin(), 64, resources::kTagBody), 12);
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> repeat(int value, size_t n) {
  return std::vector<uint8_t>(n, static_cast<uint8_t>(value));
}
// Steps of 7 give 256 different values before they repeat, so a literal that is skipped, doubled
// or shifted shows up in the comparison.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  return out;
}

// When `complete` is false the data ran out first, and `output` lists what must have been written
// up to then.
struct RleCase {
  const char* name;
  std::vector<uint8_t> packed;  // the whole block: it ends with these bytes
  uint32_t size;
  bool complete;
  std::vector<uint8_t> output;  // the first bytes written (all `size` when complete)
};

// A control n from 0 up is followed by n + 1 literals; a negative one repeats the next byte 1 - n
// times. So 0xFD is -3 and gives four copies, and 0x80 gives 129. In the case with control 5 and
// size 3, six literals are announced but the block ends after three: reading a fourth would hit
// the guard page.
TEST(UnpackRle, ByteRunWithMinus128AsARunOf129) {
  const RleCase cases[] = {
      {"control 0: one literal", bytes_of({0, 'a'}), 1, true, bytes_of({'a'})},
      {"control 127: 128 literals", bytes_of({127}) + counting(128), 128, true, counting(128)},
      {"control -1: two copies", bytes_of({0xFF, 'x'}), 2, true, repeat('x', 2)},
      {"control -128: 129 copies", bytes_of({0x80, 'x'}), 129, true, repeat('x', 129)},
      {"literals then a run", bytes_of({1, 'a', 'b', 0xFD, 'c'}), 6, true,
       bytes_of({'a', 'b', 'c', 'c', 'c', 'c'})},
      {"run ends at size, nothing after it is read", bytes_of({0xFE, 'a'}), 3, true, repeat('a', 3)},
      {"run crossing size is cut", bytes_of({0xFB, 'a'}), 4, true, repeat('a', 4)},
      {"literals crossing size: only those needed are read", bytes_of({5, 'a', 'b', 'c'}), 3, true,
       bytes_of({'a', 'b', 'c'})},
      {"-128 crossing size", bytes_of({0, 'q', 0x80, 'z'}), 100, true, bytes_of({'q'}) + repeat('z', 99)},
      {"nothing to unpack", {}, 0, true, {}},
      {"no data at all", {}, 1, false, {}},
      {"data ends after a run", bytes_of({0xFF, 'a'}), 3, false, repeat('a', 2)},
      {"literals cut by the block's end", bytes_of({5, 'a', 'b'}), 6, false, bytes_of({'a', 'b'})},
      {"a run without its byte", bytes_of({0, 'a', 0xFE}), 4, false, bytes_of({'a'})},
  };
  for (const RleCase& c : cases) {
    const GuardedBlock block(c.packed);
    // Sixteen spare bytes with a known value lie behind the output, so a run or literal stretch
    // that is not cut at `size` overwrites them and is noticed.
    std::vector<uint8_t> out(c.size + 16, 0xEE);
    EXPECT_EQ(unpack_rle(block.begin(), block.end(), out.data(), c.size), c.complete) << c.name;
    EXPECT_TRUE(std::equal(c.output.begin(), c.output.end(), out.begin())) << c.name;
    for (size_t i = c.size; i < out.size(); ++i) {
      ASSERT_EQ(out[i], 0xEE) << c.name << ": wrote past size at " << i;
    }
  }
}

}  // namespace
