#include <windows.h>

#include "base/windows_text.h"
#include "cli/directory.h"

namespace qk::cli {

// Opened, so that a link or junction is followed to what it names.
bool isDirectory(const std::string& path) {
  const std::optional<std::wstring> wide = win::toWide(path);
  if (!wide) return false;
  HANDLE h = CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace qk::cli
