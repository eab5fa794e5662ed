/*
 * Sorts a path by what stat reports, following symbolic links and opening nothing; a null path or
 * a failed stat gives nullptr, as a regular file does.
 */
#include "platform/file_kind.h"

#include <sys/stat.h>

namespace pc {

const char* not_a_regular_file(const char* path) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) return nullptr;
  if (S_ISREG(st.st_mode)) return nullptr;
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

}  // namespace pc
