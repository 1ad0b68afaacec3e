#include "certs/cert_export.h"

#include <cerrno>
#include <cstdio>

#include "base/windows_text.h"

namespace qk {

namespace {

// A key goes only into a plain file with no other name: not through a symbolic
// link or junction, and not into a file with other hard links, which would put
// it under a name the export does not know about.
Status checkKeyFile(const std::string& path) {
  HANDLE h =
      CreateFileW(win::toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};  // nothing there yet, or the open will say why
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!known) return {};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Error("open " + path + ": is a symbolic link");
  if (info.nNumberOfLinks > 1) return Error("open " + path + ": the file has other hard links");
  return {};
}

}  // namespace

// Windows has no owner/group/other bits: every file is written readable and
// writable (none is made read-only), so mode has no effect.
Status writeExportFile(const std::string& path, std::string_view data, unsigned, bool holdsKey) {
  if (holdsKey) {
    Status fit = checkKeyFile(path);
    if (!fit) return fit;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Error::pathError("open", path, errno);
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    int err = errno;
    std::fclose(f);
    return Error::pathError("write", path, err);
  }
  if (std::fclose(f) != 0) return Error::pathError("close", path, errno);
  return {};
}

}  // namespace qk
