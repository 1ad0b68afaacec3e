#include "server/cert_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qk {

Status writeExportFile(const std::string& path, std::string_view data, unsigned mode,
                       bool ownerOnly) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error::pathError("open", path, errno);
  if (ownerOnly) {
    // A key must not stay readable by others because an earlier file was. Only a
    // regular file is touched (never, say, a device that a link points to), and a
    // file system without permission bits may refuse: that is no reason to fail.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      (void)::fchmod(fd, st.st_mode & 07700);
    }
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::pathError("write", path, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Error::pathError("close", path, errno);
  return {};
}

}  // namespace qk
