// The disk's folder in a web page: the files lie beside the page on the web server, and the
// program's memory file system holds each one from the first time the program opens it. A file
// not there yet is fetched then, the program waiting (the page goes on meanwhile); the page
// fetches the next one in the disk's order ahead of its turn.
#include <sys/stat.h>

#include <set>
#include <string>

#include "platform/data_folder.h"
#include "platform/web/page.h"
#include "platform/web/web_host.h"

namespace {

constexpr char kDiskFolder[] = "/disk";
std::set<std::string> g_not_fetched;  // files the page gave up on, after its tries

}  // namespace

namespace web {

bool fetch_failed(const char* name) { return name && g_not_fetched.count(name) != 0; }

std::string WebHost::find_data_folder(std::initializer_list<const char*>) { return kDiskFolder; }

// The path, once the file is there; a file the page could not fetch stays missing, and the
// program's own open of it says so.
std::string WebHost::data_file(const std::string& folder, const char* name) {
  if (!name) return "";
  if (name[0] == '/') return name;
  const std::string path = (folder.empty() ? std::string(kDiskFolder) : folder) + "/" + name;
  wait_for_sound();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (qweb_fetch_file(name, path.c_str()))
      g_not_fetched.erase(name);
    else
      g_not_fetched.insert(name);
  }
  return path;
}

}  // namespace web
