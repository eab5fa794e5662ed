#pragma once
// The disk's data files are opened by name. Something that is not a regular file (a folder, a
// named pipe, a device) is refused before it is opened: opening a pipe waits for a writer for
// good, and a folder would only fail later with a reason that names the wrong thing.
namespace pc {

// nullptr for a regular file, or for a name that does not exist or cannot be looked at (opening
// it then says why); otherwise what it is instead, e.g. "a named pipe (FIFO)".
const char* not_a_regular_file(const char* path);

}  // namespace pc
