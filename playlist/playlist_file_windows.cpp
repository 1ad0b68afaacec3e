#include "playlist/playlist_file.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/windows_text.h"

namespace qk {

namespace {

using win::errnoOf;
using win::toWide;

bool busy(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION; }

// Every open lets others read, write, delete and rename the file meanwhile, so that
// neither a reader nor this writer stands in the other's way.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Declared by the headers only for later targets than ours; the call fails where
// the system lacks it.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames from over to with POSIX semantics (Windows 10 1809 and later, on NTFS):
// the name moves at once while readers that opened the old file with delete
// sharing go on reading it. False where the system does not offer it.
bool replaceOpenFile(const std::wstring& from, const std::wstring& to) {
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const size_t nameBytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, to.data(), nameBytes);
  const bool done =
      SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())) != 0;
  if (done) FlushFileBuffers(h);
  CloseHandle(h);
  return done;
}

// Replaces to with from. Where POSIX semantics are missing, a replace that a
// reader blocks for a moment (one that opened the file without delete sharing,
// or a scanner) is tried again a few times.
DWORD replaceFile(const std::wstring& from, const std::wstring& to) {
  if (replaceOpenFile(from, to)) return 0;
  DWORD err = 0;
  for (int tries = 0; tries < 5; ++tries) {
    if (tries > 0) Sleep(10);
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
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
  const std::optional<std::wstring> widePath = toWide(path);
  if (!widePath) return Error::pathError("open", path, ENOENT);
  const std::wstring& wpath = *widePath;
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
  const std::wstring wtmp = *toWide(tmp);  // path converted, and the rest is ASCII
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
    // A reader that opened the playlist without delete sharing blocks the replace
    // (without POSIX rename semantics, any open reader does); the document is then
    // written over the old one instead.
    if (haveOld && busy(err)) return rewriteInPlace(path, wpath, text);
    return Error::pathError("rename", path, errnoOf(err));
  }
  return Status();
}

}  // namespace qk
