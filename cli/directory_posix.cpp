/*
 * Asks stat, which follows symbolic links; a dangling link gives false.
 */
#include <sys/stat.h>

#include "cli/directory.h"

namespace qk::cli {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qk::cli
