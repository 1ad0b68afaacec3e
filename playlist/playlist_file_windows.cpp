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

// How long a replace or an in-place rewrite waits for the readers of the old
// document to finish, trying again every millisecond or so. A reader of a
// playlist holds it for one reply; a replace still refused after this many is
// reported, and the document stays whole.
constexpr ULONGLONG kReaderWaitMs = 2000;

// Replaces to with from. Where POSIX semantics are missing, the system refuses
// to replace a file that anyone holds open (Windows 10 before 1809, FAT and exFAT
// drives, Wine): the replace is tried again while readers finish, so that none of
// them is cut short.
DWORD replaceFile(const std::wstring& from, const std::wstring& to) {
  if (replaceOpenFile(from, to)) return 0;
  const ULONGLONG deadline = GetTickCount64() + kReaderWaitMs;
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return 0;
    const DWORD err = GetLastError();
    if (!busy(err) || GetTickCount64() >= deadline) return err;
    Sleep(1);
  }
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

// Writes the existing file over, opened for this writer alone: while any reader
// holds the file the open is refused, and it is tried again until the readers
// are done, so that the file is never cut under one; while it is written, a
// reader's open is refused in turn. A failed write is reported rather than a
// later failure to close.
Status rewriteInPlace(const std::string& path, const std::wstring& wpath, std::string_view text) {
  const ULONGLONG deadline = GetTickCount64() + kReaderWaitMs;
  HANDLE h;
  for (;;) {
    h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err != ERROR_SHARING_VIOLATION || GetTickCount64() >= deadline)
      return Error::pathError("open", path, errnoOf(err));
    Sleep(1);
  }
  DWORD err = writeAll(h, text);
  if (err == 0 && !SetEndOfFile(h)) err = GetLastError();
  if (err != 0) {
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
    // Still held by a reader: the old document stays as it is (writing it over
    // would cut that reader's copy), and the failure is reported.
    DeleteFileW(wtmp.c_str());
    return Error::pathError("rename", path, errnoOf(err));
  }
  return Status();
}

}  // namespace qk
