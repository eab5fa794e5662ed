/*
 * Gives tests a scratch folder that disappears with its owner, helpers that move whole files in
 * and out of memory, and a way to run a program through the shell. run() redirects both streams
 * into files in the scratch folder and reads them back with read_string(), so the TempDir must
 * outlive the call.
 */
#pragma once
// Temporary folders, whole files and runs of quillmar-dat for the resource tests.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-res-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // A copy would make two owners remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline std::string read_string(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}
inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are flushed before
  // returning.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs a program with arguments (quoted for the shell) in `scratch`, capturing both streams.
inline Result run(const std::string& program, const std::vector<std::string>& args, const TempDir& scratch) {
  std::string command = "'" + program + "'";
  // Single quotes keep spaces and shell characters literal, so an argument must not contain a
  // single quote itself.
  for (const std::string& a : args) command += " '" + a + "'";
  // Each run in the same folder overwrites these two files; the Result keeps its own copies.
  const std::string out = scratch / ".out", err = scratch / ".err";
  command += " >'" + out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  Result r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_string(out);
  r.err = read_string(err);
  return r;
}

inline const std::string kTool = std::string(QUILL_DISK_DIR) + "/quillmar-dat";

}  // namespace support
