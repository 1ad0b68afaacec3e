#include <windows.h>

#include <string>

#include "cli/console.h"

namespace qk::cli {

bool isTTY() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR;
}

// On a console the text goes through the Unicode interface so that the dashes and
// rule characters show as such; to a file or pipe the UTF-8 bytes go unchanged.
void writeStdout(std::string_view text) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD written = 0;
  if (isTTY()) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// A write to a closed pipe fails with an error here; there is no signal to ignore.
void ignoreBrokenPipes() {}

}  // namespace qk::cli
