#pragma once
// The folder the program's files are read from: DOS opened them by name in the current
// directory; here that directory is the disk's data folder, which need not be the one the
// program was started from.
#include <initializer_list>
#include <string>

namespace pc {

// The disk's data files as a host keeps them; every host is one (pc::Host, pc.h). As they stand,
// these are the files of a folder on the local disk (the desktop and the simulated PC keep them);
// a host that keeps them elsewhere (the web page's, fetched from its server) overrides both.
class DiskFiles {
 public:
  virtual ~DiskFiles() = default;
  // The first folder that holds any of `names`: the current one, the executable's own, then
  // `share/quillmar` beside the executable's `bin` (where an installed copy keeps its data).
  // "" (the current folder) when none does.
  virtual std::string find_data_folder(std::initializer_list<const char*> names);
  // The path the program opens for the data file `name` of `folder` ("" is the current one).
  virtual std::string data_file(const std::string& folder, const char* name);
};
// pc::install_host installs the host's; until a host is installed, and after, the local disk's.
void install_disk_files(DiskFiles* files);

// The installed files' find_data_folder.
std::string find_data_folder(std::initializer_list<const char*> names);

void set_data_folder(const std::string& folder);  // "" is the current folder
const std::string& data_folder();
// The path the program opens for the data file `name` of the data folder (the installed files').
std::string data_file(const char* name);

// The folder of the running executable ("" when it cannot be told).
std::string executable_folder();

}  // namespace pc
