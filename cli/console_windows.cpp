#include <windows.h>

#include <algorithm>
#include <string>

#include "cli/console.h"

namespace qk::cli {

bool isTTY() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR;
}

// On a console the text goes through the Unicode interface so that the dashes and
// rule characters show as such; to a file or pipe the UTF-8 bytes go unchanged, as
// they do to a character device that is no console (NUL, a serial port). The
// console's mode is left as it is.
void writeStdout(std::string_view text) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr || text.empty()) return;
  DWORD written = 0;
  DWORD mode = 0;
  if (isTTY() && GetConsoleMode(h, &mode)) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    if (WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) return;
  }
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// A write to a closed pipe fails with an error here; there is no signal to ignore.
void ignoreBrokenPipes() {}

}  // namespace qk::cli
