#pragma once
// A simulated PC for a test: a fresh SimHost, installed, console kept off standard output.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sim_host.h"

namespace simtest {

inline sim::Options quiet(sim::Options o = {}) {
  o.console_to_stdout = false;
  return o;
}

class SimPc : public ::testing::Test {
 protected:
  void boot(const sim::Options& o = {}) {
    host_.reset();
    host_ = std::make_unique<sim::SimHost>(quiet(o));
    host_->install();
  }
  void SetUp() override { boot(); }
  sim::SimHost& host() { return *host_; }
  std::unique_ptr<sim::SimHost> host_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A folder of its own for each test, emptied first.
std::string scratch_dir();

}  // namespace simtest

namespace simtest {
// An RGB picture read back from a PNG capture (empty when the file is missing or unreadable).
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
};
Picture read_png(const std::string& path);
}  // namespace simtest
