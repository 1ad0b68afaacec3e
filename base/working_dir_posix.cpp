/*
 * Relative paths are made absolute by text alone: the directory from getcwd, a "/" and the path,
 * so "." and ".." elements stay in.
 */
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/working_dir.h"

namespace qk {

Result<std::string> workingDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // Only ERANGE, a buffer too short, is worth another try, with 8192 bytes after 4096 and so on.
    if (errno != ERANGE) return Error::wrap("getwd: ", Error::fromErrno(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> fullPathName(std::string_view path) {
  if (isAbsolutePath(path)) return std::string(path);
  Result<std::string> cwd = workingDir();
  if (!cwd) return cwd.error();
  std::string joined = std::move(cwd).value();
  joined.push_back('/');
  joined.append(path);
  return joined;
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

char pathSeparator() { return '/'; }

bool isPathSeparator(char c) { return c == '/'; }

size_t volumeNameLength(std::string_view) { return 0; }

}  // namespace qk
