#include "base/dirwalk.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <vector>

#include "base/windows_text.h"

namespace qk {

namespace {

using win::errnoOf;
using win::toUtf8;
using win::toWide;

// FILETIME counts 100 ns steps since 1601; unsigned arithmetic wraps where signed
// overflow would be undefined.
int64_t timeNs(const FILETIME& ft) {
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>((t - 116444736000000000ull) * 100u);
}

std::string joinNative(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(name);
  return out;
}

struct Found {
  std::string name;
  bool isDir;  // a directory itself: links and junctions (reparse points) never are
  int64_t time;
};

// Lists dir into out; 0, or the system error that stopped the listing (the entries
// read before it are kept).
DWORD listNative(const std::string& dir, std::vector<Found>& out) {
  const std::optional<std::wstring> pattern = toWide(joinNative(dir, "*"));
  if (!pattern) return ERROR_NO_UNICODE_TRANSLATION;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? 0 : err;  // an empty drive root lists nothing
  }
  DWORD err = 0;
  do {
    const wchar_t* n = data.cFileName;
    if (std::wcscmp(n, L".") == 0 || std::wcscmp(n, L"..") == 0) continue;
    const DWORD attrs = data.dwFileAttributes;
    const bool isDir =
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    // A name with an unpaired surrogate has no UTF-8 form: it is skipped.
    std::optional<std::string> name = toUtf8(n);
    if (name) out.push_back(Found{std::move(*name), isDir, timeNs(data.ftLastWriteTime)});
  } while (FindNextFileW(h, &data));
  err = GetLastError();
  FindClose(h);
  return err == ERROR_NO_MORE_FILES ? 0 : err;
}

// The attributes of path, or INVALID_FILE_ATTRIBUTES with the last error set.
DWORD attributesOf(const std::string& path) {
  const std::optional<std::wstring> wide = toWide(path);
  if (!wide) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return INVALID_FILE_ATTRIBUTES;
  }
  return GetFileAttributesW(wide->c_str());
}

}  // namespace

struct WalkAccess {
  static void set(WalkEntry& e, std::string_view rel, std::string_view name, bool isDir,
                  int64_t time) {
    e.relPath_ = rel;
    e.name_ = name;
    e.isDir_ = isDir;
    e.time_ = time;
    e.haveTime_ = true;  // the listing gives it
  }
};

std::optional<int64_t> WalkEntry::modTimeNs() const {
  if (haveTime_) return time_;
  return std::nullopt;
}

namespace {

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {}

  void walkDir(const std::string& dir) {
    std::vector<Found> found;
    listNative(dir, found);  // a failed listing gives what it read
    if (options_.sorted)
      std::sort(found.begin(), found.end(),
                [](const Found& a, const Found& b) { return a.name < b.name; });
    const size_t relSize = rel_.size();
    for (const Found& f : found) {
      rel_.resize(relSize);
      if (relSize != 0) rel_.push_back('\\');
      rel_.append(f.name);
      WalkEntry entry;
      WalkAccess::set(entry, rel_, f.name, f.isDir, f.time);
      if (visit_(entry) == WalkStep::skipDir || !f.isDir) continue;
      walkDir(joinNative(dir, f.name));
    }
    rel_.resize(relSize);
  }

 private:
  const WalkOptions& options_;
  const std::function<WalkStep(const WalkEntry&)>& visit_;
  std::string rel_;
};

}  // namespace

Result<std::vector<ListedEntry>> listDir(std::string_view dir) {
  std::string path(dir.empty() ? std::string_view(".") : dir);
  std::vector<Found> found;
  DWORD attrs = attributesOf(path);
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return Error::pathError("open", path, errnoOf(GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error::pathError("open", path, ENOTDIR);
  if (DWORD err = listNative(path, found); err != 0)
    return Error::pathError("readdir", path, errnoOf(err));
  std::vector<ListedEntry> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(ListedEntry{std::move(f.name), f.isDir});
  std::sort(out.begin(), out.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return out;
}

Status walkTree(std::string_view root, const WalkOptions& options,
                const std::function<WalkStep(const WalkEntry&)>& visit) {
  std::string path(root.empty() ? std::string_view(".") : root);
  // Root may be a link or junction to a directory: the caller named it.
  DWORD attrs = attributesOf(path);
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return Error::pathError("open", path, errnoOf(GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error::pathError("open", path, ENOTDIR);
  Walker walker(options, visit);
  walker.walkDir(path);
  return Status();
}

}  // namespace qk
