#include "base/dirwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qk {

namespace {

int64_t timeNs(const struct stat& st) {
  // Unsigned arithmetic wraps where signed overflow would be undefined.
  uint64_t ns = static_cast<uint64_t>(static_cast<int64_t>(st.st_mtim.tv_sec)) * 1000000000u +
                static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return static_cast<int64_t>(ns);
}

// One listed name: its place in the directory's name buffer and its kind.
struct Listed {
  uint32_t offset;
  uint16_t size;
  unsigned char type;  // DT_* as the listing gave it
};

}  // namespace

struct WalkAccess {
  static void set(WalkEntry& e, std::string_view rel, std::string_view name, bool isDir,
                  int dirFd) {
    e.relPath_ = rel;
    e.name_ = name;
    e.isDir_ = isDir;
    e.dirFd_ = dirFd;
    e.haveTime_ = false;
  }
  static void setTime(const WalkEntry& e, int64_t t) {
    e.time_ = t;
    e.haveTime_ = true;
  }
};

std::optional<int64_t> WalkEntry::modTimeNs() const {
  if (haveTime_) return time_;
  struct stat st;
  // The name is a view into a NUL-terminated buffer (see walkDir).
  if (::fstatat(dirFd_, name_.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  WalkAccess::setTime(*this, timeNs(st));
  return time_;
}

namespace {

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {
    rel_.reserve(256);
  }

  // Lists the directory open as fd (taking ownership of it) and visits its entries;
  // rel_ holds its path below the root.
  void walkDir(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    // Names are kept NUL-terminated in one buffer, so that each can be passed to the
    // *at() calls as it stands.
    std::string names;
    std::vector<Listed> listed;
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) break;  // end, or a failed listing: keep what was read
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      size_t len = std::strlen(n);
      listed.push_back(
          Listed{static_cast<uint32_t>(names.size()), static_cast<uint16_t>(len), de->d_type});
      names.append(n, len + 1);
    }
    const char* base = names.data();
    if (options_.sorted) {
      std::sort(listed.begin(), listed.end(), [base](const Listed& a, const Listed& b) {
        return std::string_view(base + a.offset, a.size) <
               std::string_view(base + b.offset, b.size);
      });
    }
    const int dfd = ::dirfd(dir);
    const size_t relSize = rel_.size();
    for (const Listed& l : listed) {
      std::string_view name(base + l.offset, l.size);
      rel_.resize(relSize);
      if (relSize != 0) rel_.push_back('/');
      rel_.append(name);
      WalkEntry entry;
      bool isDir = l.type == DT_DIR;
      bool timeKnown = false;
      struct stat st;
      if (l.type == DT_UNKNOWN) {
        // Some file systems don't give the kind in the listing.
        if (::fstatat(dfd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        isDir = S_ISDIR(st.st_mode);
        timeKnown = true;
      }
      WalkAccess::set(entry, rel_, name, isDir, dfd);
      if (timeKnown) WalkAccess::setTime(entry, timeNs(st));
      WalkStep step = visit_(entry);
      if (!isDir || step == WalkStep::skipDir) continue;
      // O_NOFOLLOW: a directory replaced by a link since the listing is not entered.
      int sub = ::openat(dfd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      walkDir(sub);
    }
    rel_.resize(relSize);
    ::closedir(dir);
  }

 private:
  const WalkOptions& options_;
  const std::function<WalkStep(const WalkEntry&)>& visit_;
  std::string rel_;
};

}  // namespace

Result<std::vector<ListedEntry>> listDir(std::string_view dir) {
  std::string path(dir.empty() ? std::string_view(".") : dir);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Error::pathError("open", path, errno);
  std::vector<ListedEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      err = errno;
      break;
    }
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
    }
    out.push_back(ListedEntry{std::string(n), isDir});
  }
  ::closedir(d);
  if (err != 0) return Error::pathError("readdir", path, err);
  std::sort(out.begin(), out.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return out;
}

Status walkTree(std::string_view root, const WalkOptions& options,
                const std::function<WalkStep(const WalkEntry&)>& visit) {
  std::string path(root.empty() ? std::string_view(".") : root);
  // Root is opened following a link: the caller named it.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::pathError("open", path, errno);
  Walker walker(options, visit);
  walker.walkDir(fd);
  return Status();
}

}  // namespace qk
