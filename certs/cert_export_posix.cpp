#include "certs/cert_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qk {

namespace {

Error refused(const std::string& path, std::string_view why) {
  return Error("open " + path + ": " + std::string(why));
}

Status writeAndClose(int fd, const std::string& path, std::string_view data) {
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

// Makes an existing file at path fit to hold the private key, and empties it;
// nothing of the key is written before all of this has passed. A key goes only
// into a plain file with no other name: writing through a symbolic link or into
// a file with other hard links would put it under a name the export does not
// know about, perhaps in a folder others can read. Others lose their permission
// bits; the owner and the group keep theirs (a key may be shared with a group on
// purpose). A file whose bits cannot be changed (it belongs to someone else) is
// not written at all.
Status prepareExistingKeyFile(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return refused(path, "not a regular file");
  if (st.st_nlink > 1) return refused(path, "the file has other hard links");
  if ((st.st_mode & 07) != 0 && ::fchmod(fd, st.st_mode & 0770) != 0)
    return Error::pathError("chmod", path, errno);
  if (::ftruncate(fd, 0) != 0) return Error::pathError("truncate", path, errno);
  return {};
}

// Creates the key file with mode, or opens the file already there without
// following a link (O_NONBLOCK: a FIFO put in its place must not hang the export).
Status openKeyFile(const std::string& path, unsigned mode, int& fd) {
  // A file removed between the two opens is simply made afresh, a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
    if (fd >= 0) return {};
    if (errno != EEXIST) return Error::pathError("open", path, errno);
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      Status ready = prepareExistingKeyFile(fd, path);
      if (!ready) {
        ::close(fd);
        fd = -1;
      }
      return ready;
    }
    if (errno == ELOOP) return refused(path, "is a symbolic link");
    if (errno == ENXIO) return refused(path, "not a regular file");  // a FIFO nobody reads
    if (errno != ENOENT) return Error::pathError("open", path, errno);
  }
  return Error::pathError("open", path, ENOENT);
}

}  // namespace

Status writeExportFile(const std::string& path, std::string_view data, unsigned mode,
                       bool holdsKey) {
  int fd = -1;
  if (holdsKey) {
    Status opened = openKeyFile(path, mode, fd);
    if (!opened) return opened;
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return Error::pathError("open", path, errno);
  }
  return writeAndClose(fd, path, data);
}

}  // namespace qk
