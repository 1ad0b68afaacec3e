/*
 * Asks the wide system calls for UTF-16 text and hands back UTF-8, with failures turned into errno
 * values. The two path getters start with room for MAX_PATH characters and grow the buffer to the
 * length the system asks for, so longer paths work too. The other functions judge a path by its
 * characters alone.
 */
#include <windows.h>

#include <string>

#include "base/windows_text.h"
#include "base/working_dir.h"

namespace qk {

Result<std::string> workingDir() {
  std::wstring buf(MAX_PATH, L'\0');
  // A loop and not just a second call, since another thread can change to a longer directory in
  // between.
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return Error::wrap("getwd: ", Error::fromErrno(win::errnoOf(GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      std::optional<std::string> dir = win::toUtf8(buf);
      if (!dir) return Error::wrap("getwd: ", Error::fromErrno(EILSEQ));
      return std::move(*dir);
    }
    buf.resize(n);  // n counts the terminating null when the buffer was short
  }
}

Result<std::string> fullPathName(std::string_view path) {
  const std::optional<std::wstring> wide = win::toWide(path);
  if (!wide) return Error::fromErrno(ENOENT);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return Error::fromErrno(win::errnoOf(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      std::optional<std::string> full = win::toUtf8(buf);
      if (!full) return Error::fromErrno(EILSEQ);
      return std::move(*full);
    }
    buf.resize(n);  // n counts the terminating null when the buffer was short
  }
}

char pathSeparator() { return '\\'; }

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

size_t volumeNameLength(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The drive's colon counts but not the separator after it: "C:\x" gives 2.
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':') return 2;
  // \\server\share: two separators, a server name, a separator and a share name.
  if (path.size() < 5 || !isPathSeparator(path[0]) || !isPathSeparator(path[1]) ||
      isPathSeparator(path[2]) || path[2] == '.')
    return 0;
  size_t i = 3;
  while (i < path.size() && !isPathSeparator(path[i])) ++i;
  // A server without a share is no volume: "\\srv" and "\\srv\" both give 0.
  if (i + 1 >= path.size() || isPathSeparator(path[i + 1])) return 0;
  ++i;
  while (i < path.size() && !isPathSeparator(path[i])) ++i;
  // In "\\srv\pub\x" the first scan stops at 5, the second runs from 6 to 9, and 9 is the length
  // of "\\srv\pub".
  return i;
}

bool isAbsolutePath(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return true;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return path.size() >= 3 && letter(path[0]) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

}  // namespace qk
