// An allocation that fails: the loader says which buffer, keeps nothing, and a later load works.
// A binary of its own: the buffers are allocated once per process.
#include <new>

#include <gtest/gtest.h>

#include "resources/resources.h"
#include "resources/tables.h"
#include "sample_sources.h"
#include "support.h"

namespace {
size_t fail_size = 0;  // an array allocation of exactly this many bytes fails
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (size == fail_size) return nullptr;
  try {
    return ::operator new[](size);  // freed by the ordinary delete[]
  } catch (...) {
    return nullptr;
  }
}

namespace {

TEST(ResourceAllocation, AFailedAllocationIsToldAndRetried) {
  support::TempDir dir;
  sample::write(sample::make(), dir / "src");
  ASSERT_EQ(support::run(support::kTool, {"pack", dir / "src", dir / "q.dat"}, dir).code, 0);
  const std::string path = dir / "q.dat";

  fail_size = resources::kMenuBytes;  // the third buffer
  try {
    resources::load_resources(path.c_str());
    ADD_FAILURE() << "loaded";
  } catch (const resources::ResourceError& e) {
    EXPECT_EQ(std::string(e.what()),
              path + ": out of memory: cannot allocate 93440 bytes for the menu background");
  }
  EXPECT_EQ(resources::resource_set.button_images, nullptr);
  EXPECT_EQ(resources::resource_set.read_buffer, nullptr);
  EXPECT_EQ(resources::song_buttons[0].normal_image, nullptr);

  fail_size = 0;
  resources::load_resources(path.c_str());
  EXPECT_NE(resources::resource_set.credits_text, nullptr);
  EXPECT_EQ(resources::song_buttons[5].highlight_image - resources::resource_set.button_images, 54696);
}

}  // namespace
