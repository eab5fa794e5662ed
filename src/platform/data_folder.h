#pragma once
// The folder the program's files are read from: DOS opened them by name in the current
// directory; here that directory is the disk's data folder, which need not be the one the
// program was started from.
#include <initializer_list>
#include <string>

namespace pc {

// The first folder that holds any of `names`: the current one, the executable's own, then
// `share/quillmar` beside the executable's `bin` (where an installed copy keeps its data).
// "" (the current folder) when none does.
std::string find_data_folder(std::initializer_list<const char*> names);

void set_data_folder(const std::string& folder);  // "" is the current folder
const std::string& data_folder();
// The path the program opens for the data file `name`.
std::string data_file(const char* name);

// The folder of the running executable ("" when it cannot be told).
std::string executable_folder();

}  // namespace pc
