/*
 * Gives each running test a scratch folder named after it, and decodes PNG files to packed RGB
 * through libpng.
 */
#include "sim_fixture.h"

#include <filesystem>

namespace simtest {
namespace {
// Parameterised test names contain slashes, which would nest folders: "A/B.c/0" becomes "A_B.c_0".
std::string sanitized(std::string s) {
  for (char& c : s)
    if (c == '/') c = '_';
  return s;
}
}  // namespace

std::string scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path p = std::filesystem::path(QUILL_BINARY_DIR) / "test-scratch" /
                            sanitized(std::string(info->test_suite_name()) + "." + info->name());
  // A second call within one test deletes what the first call's folder held.
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

}  // namespace simtest

#include <png.h>

#include <cstring>

namespace simtest {
Picture read_png(const std::string& path) {
  Picture p;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
  image.format = PNG_FORMAT_RGB;
  p.width = int(image.width);
  p.height = int(image.height);
  // The size depends on the format set above: 320 by 400 takes 384000 bytes.
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return Picture{};
  return p;
}
}  // namespace simtest
