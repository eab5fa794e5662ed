/*
 * Finds where the data files lie and turns their names into paths. The free functions go through
 * g_files, either an installed object or the local one, while the folder in use sits in g_folder.
 * Finding a folder does not store it: set_data_folder must be called before data_file uses it.
 */
#include "platform/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace pc {
namespace {

std::string g_folder;
DiskFiles g_local_files;
DiskFiles* g_files = &g_local_files;

bool holds_any(const std::string& folder, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    struct stat st {};
    const std::string path = folder.empty() ? std::string(name) : folder + "/" + name;
    if (::stat(path.c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace

std::string executable_folder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  // readlink writes no terminating null, so the string is built from the returned length.
  std::string path(buffer, size_t(n));
  const size_t slash = path.rfind('/');
  // /opt/bin/prog gives /opt/bin; /prog keeps its slash and gives /.
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

void install_disk_files(DiskFiles* files) { g_files = files ? files : &g_local_files; }

std::string DiskFiles::find_data_folder(std::initializer_list<const char*> names) {
  if (holds_any("", names)) return "";
  const std::string exe = executable_folder();
  if (exe.empty()) return "";
  if (holds_any(exe, names)) return exe;
  const size_t slash = exe.rfind('/');
  if (slash != std::string::npos) {
    // With exe at /usr/bin this is /usr/share/quillmar.
    const std::string installed = exe.substr(0, slash) + "/share/quillmar";
    if (holds_any(installed, names)) return installed;
  }
  return "";
}

std::string DiskFiles::data_file(const std::string& folder, const char* name) {
  // An absolute name ignores the folder, and a null name gives an empty path.
  if (folder.empty() || !name || name[0] == '/') return name ? name : "";
  return folder + "/" + name;
}

std::string find_data_folder(std::initializer_list<const char*> names) {
  return g_files->find_data_folder(names);
}

void set_data_folder(const std::string& folder) { g_folder = folder; }
const std::string& data_folder() { return g_folder; }

std::string data_file(const char* name) { return g_files->data_file(g_folder, name); }

}  // namespace pc
