/*
 * Serves file opening, status, positional reads and directory listings straight from POSIX calls.
 * A caller opens a path into a FileHandle and passes that handle to the status, read and listing
 * functions, which borrow its descriptor and leave it open. Functions returning FsError send errno
 * through classify, while those returning a Result build an Error from the operation, the path and
 * errno. The functions share no state of their own, but errno must be taken before another call
 * can change it.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qk {

namespace {

// The process limit (EMFILE) and the system-wide one (ENFILE) both come out as noDescriptors; an
// errno without a case, such as EIO, becomes other.
FsError classify(int err) {
  switch (err) {
    case ENOENT:
      return FsError::notFound;
    case EACCES:
    case EPERM:
      return FsError::permission;
    case ENOTDIR:
      return FsError::notDirectory;
    case ENAMETOOLONG:
      return FsError::nameTooLong;
    case ESPIPE:
      return FsError::notSeekable;
    case EMFILE:
    case ENFILE:
      return FsError::noDescriptors;
    default:
      return FsError::other;
  }
}

void fill(const struct stat& st, EntryStatus& out) {
  out.isDir = S_ISDIR(st.st_mode);
  out.isRegular = S_ISREG(st.st_mode);
  // st_size is signed: a negative value becomes 0 instead of a huge unsigned size.
  out.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  out.mtimeSec = st.st_mtim.tv_sec;
  out.mtimeNsec = st.st_mtim.tv_nsec;
  // A chmod or chown moves ctime but not mtime, so an identity taken before a change of access no
  // longer compares equal.
  out.identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                              st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

// The path is later passed as a C string, which ends at the first NUL: "a\0b" would open "a".
bool isLocalName(std::string_view name) { return name.find('\0') == std::string_view::npos; }

FsError openReadOnly(const std::string& path, FileHandle& out) {
  // O_NONBLOCK keeps a FIFO in the tree from stalling the serving thread until a
  // writer appears; regular files and directories ignore it.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return classify(errno);
  // reset closes whatever out held before; when the open fails, out keeps its old descriptor.
  out.reset(fd);
  return FsError::none;
}

FsError statOpen(const FileHandle& file, EntryStatus& out) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return classify(errno);
  fill(st, out);
  return FsError::none;
}

FsError statPath(const std::string& path, EntryStatus& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return classify(errno);
  fill(st, out);
  return FsError::none;
}

// On failure neither out nor isLink is written.
FsError statEntry(const std::string& path, EntryStatus& out, bool& isLink) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return classify(errno);
  fill(st, out);
  isLink = S_ISLNK(st.st_mode);
  return FsError::none;
}

FsError readAt(const FileHandle& file, uint64_t offset, char* buf, size_t size, size_t& got) {
  got = 0;
  // pread may return fewer bytes than asked, so the loop runs until the buffer is full or the file
  // ends. If a later pread fails, got still counts the bytes already read.
  while (got < size) {
    ssize_t n = ::pread(file.get(), buf + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return classify(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return FsError::none;
}

FsError readAtScattered(const FileHandle& file, uint64_t offset, const ReadSlice* slices,
                        size_t count, size_t& got) {
  constexpr size_t kMaxSlices = 64;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += slices[i].size;
  // More slices than one call takes are rare.
  if (count > kMaxSlices) return readSlicesInTurn(file, offset, slices, count, got);
  got = 0;
  iovec iov[kMaxSlices];
  // The array has room for kMaxSlices entries, so this copy relies on the count check above.
  for (size_t i = 0; i < count; ++i) iov[i] = {slices[i].data, slices[i].size};
  size_t first = 0;  // the first slice not yet filled
  while (got < total) {
    const ssize_t n = ::preadv(file.get(), iov + first, static_cast<int>(count - first),
                               static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return classify(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // After a short read, go on from where it stopped.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      // With slices of 10 and 20 bytes and n = 15, the first round takes 10 and moves first to 1;
      // the second takes 5, leaving 15 bytes to fill in slice 1. An empty slice takes 0 and is
      // passed over.
      const size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return FsError::none;
}

void closeDescriptor(int fd) { ::close(fd); }

size_t openFileLimit() {
  struct rlimit lim;
  // An unlimited or unreadable limit becomes 1024, so callers get a finite number.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<size_t>(lim.rlim_cur);
}

Result<std::vector<DirEntry>> readDirectory(const FileHandle& dir, std::string_view path) {
  // The stream takes a descriptor of its own, so the handle stays the caller's.
  int fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::pathError("readdir", path, errno);
  DIR* d = ::fdopendir(fd);
  // Only a successful fdopendir takes over fd, which closedir then closes; on failure it must be
  // closed here.
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Error::pathError("readdir", path, err);
  }
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return Error::pathError("readdir", path, err);
      }
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type, so the entry itself is asked. A link is not
    // followed, and an entry whose status fails is listed as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), isDir});
  }
  ::closedir(d);
  return entries;
}

// A rename or delete changes only the directory entry; an open descriptor keeps reading the old
// file.
bool openFilesHoldTheirNames() { return false; }

Result<std::string> readWholeFile(std::string_view path) {
  // A string_view need not end in NUL, which open requires.
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::pathError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error::pathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace qk
