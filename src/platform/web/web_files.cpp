// The disk's folder in a web page: the files lie beside the page on the web server, and the
// program's memory file system holds each one from the first time the program opens it. A file
// not there yet is fetched then, the program waiting (the page goes on meanwhile); the page
// fetches the next one in the disk's order ahead of its turn.
#include <sys/stat.h>

#include "platform/data_folder.h"
#include "platform/web/page.h"

namespace pc {
namespace {

constexpr char kDiskFolder[] = "/disk";
std::string g_folder = kDiskFolder;

}  // namespace

std::string executable_folder() { return kDiskFolder; }

std::string find_data_folder(std::initializer_list<const char*>) { return kDiskFolder; }

void set_data_folder(const std::string& folder) { g_folder = folder.empty() ? kDiskFolder : folder; }
const std::string& data_folder() { return g_folder; }

// The path, once the file is there; a file the page could not fetch stays missing, and the
// program's own open of it says so.
std::string data_file(const char* name) {
  if (!name) return "";
  if (name[0] == '/') return name;
  const std::string path = g_folder + "/" + name;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) qweb_fetch_file(name, path.c_str());
  return path;
}

}  // namespace pc
