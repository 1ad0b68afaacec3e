/*
 * Provides the file layer on Win32 handles wrapped in C runtime descriptors, so that FileHandle
 * holds an int here too. openReadOnly makes the descriptor, and the status and read functions get
 * the handle back through osHandle. Paths are converted to UTF-16 before each system call that
 * takes one, and a path that cannot be converted is answered as not found. Failures come from
 * GetLastError, which classify turns into an FsError and errnoOf into the errno of a Result's
 * error; it must be read before another call can replace it.
 */
#include "base/file.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <algorithm>
#include <cctype>

#include "base/windows_text.h"

namespace qk {

namespace {

using win::errnoOf;
using win::toUtf8;
using win::toWide;

// A malformed name, an unreachable network path and text without a Unicode form count as notFound,
// like a missing file. A file another process has open without sharing counts as permission.
FsError classify(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_NO_UNICODE_TRANSLATION:
      return FsError::notFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return FsError::permission;
    case ERROR_DIRECTORY:
      return FsError::notDirectory;
    case ERROR_FILENAME_EXCED_RANGE:
      return FsError::nameTooLong;
    case ERROR_TOO_MANY_OPEN_FILES:
      return FsError::noDescriptors;
    default:
      return FsError::other;
  }
}

// The handle is borrowed: the descriptor still owns it, so it must not be passed to CloseHandle.
HANDLE osHandle(const FileHandle& f) { return reinterpret_cast<HANDLE>(_get_osfhandle(f.get())); }

// Device names the system resolves in any directory, also with an extension or
// trailing spaces.
bool deviceName(std::string_view elem) {
  // Cut at the first dot, then trailing spaces go: "nul .tar.gz" becomes "nul", and "NUL" once in
  // upper case.
  elem = elem.substr(0, elem.find('.'));
  while (!elem.empty() && elem.back() == ' ') elem.remove_suffix(1);
  std::string up(elem);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$")
    return true;
  // COM1 to COM9 and LPT1 to LPT9 match; "COM0", "COM10" and "COMX" do not.
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

bool isLocalName(std::string_view name) {
  // The length 3 is needed because the set itself contains a NUL, at which a view made from the
  // bare literal would end. A colon can introduce a drive or a stream name, and a backslash would
  // act as a second separator.
  if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    // Each element is checked, not just the last, since a device name counts in any directory:
    // "docs/aux/x" is refused at "aux".
    if (deviceName(name.substr(i, j - i))) return false;
    i = j + 1;
  }
  return true;
}

FsError openReadOnly(const std::string& path, FileHandle& out) {
  const std::optional<std::wstring> wide = toWide(path);
  if (!wide) return FsError::notFound;
  // Backup semantics let a directory be opened like a file.
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return classify(GetLastError());
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  // On success the descriptor owns h and closing it closes both; on failure h is still ours to
  // close.
  if (fd < 0) {
    CloseHandle(h);
    return FsError::other;
  }
  out.reset(fd);
  return FsError::none;
}

FsError statOpen(const FileHandle& file, EntryStatus& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(osHandle(file), &info)) return classify(GetLastError());
  out.isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The high half must be widened before the shift: high 1 and low 5 give 4294967301.
  out.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // FILETIME counts 100 ns from 1601-01-01.
  const int64_t ticks = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                             info.ftLastWriteTime.dwLowDateTime) -
                        116444736000000000LL;
  // Rounds down, also before 1970, so that the nanoseconds are never negative: ticks = -1 gives
  // second -1 and 999999900 ns, where plain division would give second 0 and -100 ns.
  out.mtimeSec = ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
  out.mtimeNsec = (ticks - out.mtimeSec * 10000000) * 100;
  // Pipes and consoles are not of the disk type, so they do not count as regular files.
  out.isRegular = !out.isDir && GetFileType(osHandle(file)) == FILE_TYPE_DISK;
  // No change time here: the last write and the attributes stand for it.
  out.identity = FileIdentity{
      info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
      static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                           info.ftLastWriteTime.dwLowDateTime),
      static_cast<int64_t>(info.dwFileAttributes)};
  return FsError::none;
}

// The status is taken through a handle opened for reading, so a file that cannot be opened that
// way reports the open's error. The handle closes on return.
FsError statPath(const std::string& path, EntryStatus& out) {
  FileHandle f;
  if (FsError e = openReadOnly(path, f); e != FsError::none) return e;
  return statOpen(f, out);
}

// Links are followed here as everywhere on Windows (see statPath).
FsError statEntry(const std::string& path, EntryStatus& out, bool& isLink) {
  isLink = false;
  return statPath(path, out);
}

FsError readAt(const FileHandle& file, uint64_t offset, char* buf, size_t size, size_t& got) {
  got = 0;
  // Checked before the loop, so a pipe is refused even when size is 0.
  if (GetFileType(osHandle(file)) != FILE_TYPE_DISK) return FsError::notSeekable;
  while (got < size) {
    OVERLAPPED ov{};
    const uint64_t at = offset + got;
    // The offset goes in as two halves: 5 GiB is OffsetHigh 1 and Offset 1073741824.
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    // ReadFile takes a 32-bit count, so a large read goes in pieces of at most 1 GiB; 3 GiB takes
    // at least three calls.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - got, 1u << 30));
    if (!ReadFile(osHandle(file), buf + got, want, &n, &ov)) {
      // A positional read that starts at or past the end fails with this code instead of returning
      // 0 bytes; it is the normal end, not an error.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return classify(GetLastError());
    }
    if (n == 0) break;
    got += n;
  }
  return FsError::none;
}

FsError readAtScattered(const FileHandle& file, uint64_t offset, const ReadSlice* slices,
                        size_t count, size_t& got) {
  return readSlicesInTurn(file, offset, slices, count, got);
}

// _close also closes the handle underneath, so no CloseHandle may follow.
void closeDescriptor(int fd) { _close(fd); }

size_t openFileLimit() { return static_cast<size_t>(_getmaxstdio()); }

Result<std::vector<DirEntry>> readDirectory(const FileHandle& dir, std::string_view path) {
  // The handle serves only to check that this is a directory. The listing below goes by path, so
  // path must name the directory that dir has open.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(osHandle(dir), &info))
    return Error::pathError("readdir", path, errnoOf(GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Error::pathError("readdir", path, ENOTDIR);
  const std::optional<std::wstring> wide = toWide(path);
  if (!wide) return Error::pathError("readdir", path, ENOENT);
  std::wstring pattern = *wide + L"\\*";
  WIN32_FIND_DATAW fd;
  // The basic level leaves out the short 8.3 names, which are not used here.
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return Error::pathError("readdir", path, errnoOf(GetLastError()));
  std::vector<DirEntry> entries;
  do {
    // A name with an unpaired surrogate has no UTF-8 form: no request can name
    // it, so it is not listed.
    std::optional<std::string> utf8 = toUtf8(fd.cFileName);
    // continue in a do-while goes to the condition, so FindNextFileW still moves on.
    if (!utf8 || *utf8 == "." || *utf8 == "..") continue;
    std::string name = std::move(*utf8);
    // A junction or symbolic link to a directory carries the directory attribute too; the reparse
    // flag keeps it from being listed as one.
    const bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entries.push_back(
        DirEntry{std::move(name), !link && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(h, &fd));
  // FindNextFileW returns false both at the end and on an error. The code is read before FindClose
  // can replace it, and only ERROR_NO_MORE_FILES means the list is complete.
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return Error::pathError("readdir", path, errnoOf(err));
  return entries;
}

bool openFilesHoldTheirNames() { return true; }

Result<std::string> readWholeFile(std::string_view path) {
  const std::optional<std::wstring> wide = toWide(path);
  if (!wide) return Error::pathError("open", path, ENOENT);
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::pathError("open", path, errnoOf(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  // Backup semantics let a directory open, so it is caught here and reported as EISDIR. If the
  // query itself fails, reading goes ahead and reports its own error.
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    return Error::pathError("read", path, EISDIR);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    // Without an OVERLAPPED each read continues at the handle's position, and the end of a file
    // shows as success with n = 0.
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return Error::pathError("read", path, errnoOf(err));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

}  // namespace qk
