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
std::string g_folder = kDiskFolder;
std::set<std::string> g_not_fetched;  // files the page gave up on, after its tries

}  // namespace

namespace web {

bool fetch_failed(const char* name) { return name && g_not_fetched.count(name) != 0; }

}  // namespace web

namespace pc {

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
  if (web::WebHost* host = web::current_host()) host->wait_for_sound();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (qweb_fetch_file(name, path.c_str())) g_not_fetched.erase(name);
    else g_not_fetched.insert(name);
  }
  return path;
}

}  // namespace pc
