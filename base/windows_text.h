// Windows-only helpers shared by the *_windows.cpp files: UTF-8 <-> UTF-16 for the
// wide file APIs, and a system error code as the errno the rest of the program
// reports. Pure; thread-safe. Include only from *_windows.cpp.
#pragma once

#include <windows.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace qk::win {

// The UTF-16 of s, or nullopt when s is not valid UTF-8: no file can have such a
// name, and a replacement character would name another one.
inline std::optional<std::wstring> toWide(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int len = static_cast<int>(s.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, out.data(), n) != n)
    return std::nullopt;
  return out;
}

// The UTF-8 of s, or nullopt when s holds an unpaired surrogate (a name Windows
// allows that has no UTF-8 form).
inline std::optional<std::string> toUtf8(std::wstring_view s) {
  if (s.empty()) return std::string();
  const int len = static_cast<int>(s.size());
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), len, nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), len, out.data(), n, nullptr,
                          nullptr) != n)
    return std::nullopt;
  return out;
}

// The errno of a system error code, so that messages read alike on every platform.
inline int errnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_NO_UNICODE_TRANSLATION:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

}  // namespace qk::win
