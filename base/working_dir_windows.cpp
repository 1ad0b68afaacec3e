#include <windows.h>

#include <string>

#include "base/windows_text.h"
#include "base/working_dir.h"

namespace qk {

Result<std::string> workingDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return Error::wrap("getwd: ", Error::fromErrno(win::errnoOf(GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      return win::toUtf8(buf.c_str());
    }
    buf.resize(n);  // n counts the terminating null when the buffer was short
  }
}

bool isAbsolutePath(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return true;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return path.size() >= 3 && letter(path[0]) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

}  // namespace qk
