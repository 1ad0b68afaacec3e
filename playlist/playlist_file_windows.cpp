#include "playlist/playlist_file.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "base/windows_text.h"

namespace qk {

namespace {

using win::errnoOf;
using win::toWide;

bool busy(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION; }

// Every open lets others read, write, delete and rename the file meanwhile, so that
// neither a reader nor this writer stands in the other's way.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Replaces to with from; a replace that a reader blocks for a moment (one that opened
// the file without delete sharing, or a scanner) is tried again a few times.
DWORD replaceFile(const std::wstring& from, const std::wstring& to) {
  DWORD err = 0;
  for (int tries = 0; tries < 5; ++tries) {
    if (tries > 0) Sleep(10);
    if (MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return 0;
    err = GetLastError();
    if (!busy(err)) return err;
  }
  return err;
}

// 0, or the system error of the failed write.
DWORD writeAll(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, text.data(), chunk, &written, nullptr)) return GetLastError();
    text.remove_prefix(written);
  }
  return 0;
}

// Truncates and writes the existing file. A failed write is reported rather than a
// later failure to close.
Status rewriteInPlace(const std::string& path, const std::wstring& wpath, std::string_view text) {
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, kShareAll, nullptr, TRUNCATE_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::pathError("open", path, errnoOf(GetLastError()));
  if (DWORD err = writeAll(h, text); err != 0) {
    CloseHandle(h);
    return Error::pathError("write", path, errnoOf(err));
  }
  if (!CloseHandle(h)) return Error::pathError("close", path, errnoOf(GetLastError()));
  return Status();
}

}  // namespace

Status writePlaylist(const std::string& path, std::string_view text) {
  const std::wstring wpath = toWide(path);
  // The old file must itself be writable: a read-only playlist stays as it is,
  // although a rename would replace it. A link is replaced, not written through.
  bool haveOld = false;
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error::pathError("open", path, EISDIR);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error::pathError("open", path, errnoOf(GetLastError()));
    CloseHandle(h);
    haveOld = true;
  }

  // A hidden name in the same directory, so that neither the scan nor the watcher
  // ever counts it.
  static std::atomic<unsigned> serial{0};
  size_t cut = path.find_last_of("/\\");
  std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  std::string tmp = dir + "." + base + "." + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(GetTickCount64()) + "-" + std::to_string(serial++);
  const std::wstring wtmp = toWide(tmp);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A directory that takes no new files but holds a writable playlist.
    if (haveOld && err == ERROR_ACCESS_DENIED) return rewriteInPlace(path, wpath, text);
    return Error::pathError("open", path, errnoOf(err));
  }
  if (DWORD err = writeAll(h, text); err != 0) {
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return Error::pathError("write", path, errnoOf(err));
  }
  if (!CloseHandle(h)) {
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return Error::pathError("close", path, errnoOf(err));
  }
  if (DWORD err = replaceFile(wtmp, wpath); err != 0) {
    DeleteFileW(wtmp.c_str());
    // A reader that opened the playlist without delete sharing blocks the replace;
    // the document is then written over the old one instead.
    if (haveOld && busy(err)) return rewriteInPlace(path, wpath, text);
    return Error::pathError("rename", path, errnoOf(err));
  }
  return Status();
}

}  // namespace qk
