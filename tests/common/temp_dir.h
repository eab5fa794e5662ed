#pragma once
// A scratch folder of the test binary's own under GoogleTest's temporary folder, named by `prefix`
// and the process: made at its first use, removed with everything in it when the tests end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace testcommon {

inline std::map<std::string, std::filesystem::path>& temp_dirs() {
  static std::map<std::string, std::filesystem::path> dirs;
  return dirs;
}

inline const std::filesystem::path& temp_dir(const std::string& prefix) {
  std::filesystem::path& dir = temp_dirs()[prefix];
  if (dir.empty()) {
    dir = std::filesystem::path(::testing::TempDir()) / (prefix + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  return dir;
}

struct RemoveTempDirs : ::testing::Environment {
  void TearDown() override {
    for (const auto& [prefix, dir] : temp_dirs()) std::filesystem::remove_all(dir);
  }
};
inline ::testing::Environment* const kRemoveTempDirs =
    ::testing::AddGlobalTestEnvironment(new RemoveTempDirs);

}  // namespace testcommon
