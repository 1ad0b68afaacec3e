#include "server/cert_export.h"

#include <cerrno>
#include <cstdio>

namespace qk {

// Windows has no owner/group/other bits: every file is written readable and
// writable (none is made read-only), so mode and ownerOnly have no effect.
Status writeExportFile(const std::string& path, std::string_view data, unsigned, bool) {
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
