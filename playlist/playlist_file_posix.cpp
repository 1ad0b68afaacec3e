#include "playlist/playlist_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace qk {

namespace {

// Writes all of text to fd; 0 or the errno of the failed write.
int writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return 0;
}

// Truncates and writes the existing file at path. The first failure is the result;
// a failed write is reported rather than a later failure to close.
Status rewriteInPlace(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::pathError("open", path, errno);
  if (int err = writeAll(fd, text); err != 0) {
    ::close(fd);
    return Error::pathError("write", path, err);
  }
  if (::close(fd) != 0) return Error::pathError("close", path, errno);
  return Status();
}

}  // namespace

Status writePlaylist(const std::string& path, std::string_view text) {
  // The mode (and owner) the new file takes over. A link at path is replaced by the
  // file rather than written through, so nothing outside the directory is touched.
  mode_t mode = 0644;
  struct stat old;
  bool haveOld = false;
  if (::lstat(path.c_str(), &old) == 0 && !S_ISLNK(old.st_mode)) {
    // The old file must itself be writable: a read-only playlist stays as it is,
    // although a rename would replace it.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error::pathError("open", path, errno);
    int statErr = ::fstat(fd, &old) == 0 ? 0 : errno;
    ::close(fd);
    if (statErr != 0) return Error::pathError("open", path, statErr);
    if (!S_ISREG(old.st_mode)) {
      std::string context("open ");
      context.append(path).append(": ");
      return Error::wrap(context, Error("not a regular file"));
    }
    mode = old.st_mode & 07777;
    haveOld = true;
  }

  // Hidden, so that neither the scan nor the watcher ever counts it.
  std::string tmpName(".");
  tmpName.append(baseName(path)).append(".XXXXXX");
  std::string tmp = joinPath(dirName(path), tmpName);
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A directory that takes no new files but holds a writable playlist: rewrite it
    // in place, which still works, though a reader may then catch it half-written.
    if (haveOld && (err == EACCES || err == EPERM)) return rewriteInPlace(path, text);
    return Error::pathError("open", path, err);
  }
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Status(Error::pathError(op, path, err));
  };
  if (haveOld) {
    // Keeps the owner where we may (as root); otherwise the file is ours.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    }
  }
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return fail("chmod", err);
  }
  if (int err = writeAll(fd, text); err != 0) {
    ::close(fd);
    return fail("write", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  // No fsync: the document is rewritten at every start, which repairs what a crash
  // could leave.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return Status();
}

}  // namespace qk
