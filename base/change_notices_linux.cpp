#include "base/change_notices.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace qk {

namespace {

// What a directory on a route is watched for: entries made, removed or renamed,
// and itself moved or removed.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// And changes in access, its own and its entries': asked for only where a route
// needs them. A directory watched for them has the system look it up on every
// read of a file in it (to see whether the read is to be reported), so the
// directory a file is served from goes without, as long as its parent, watched
// with them, reports its changes in access (a mount's top has no such parent).
// The file's own are its own watch's.
constexpr uint32_t kAccessEvents = IN_ATTRIB;
// And a file: its contents or size (writes, truncation, allocation), its times,
// access and links, and itself moved or removed. Writes through a shared mapping
// are not reported, nor the times they move: what stands for the file's
// contents and status is the file itself, read live.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// File systems whose every change goes through this kernel, and so is reported.
// Network and user-space file systems (a change made on another machine, or by a
// daemon) and overlays (a change made to a layer below) are left out.
bool reportsEveryChange(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0xCA451A4E:  // bcachefs
    case 0x2FC12FC1:  // zfs
      return true;
    default:
      return false;
  }
}

ChangeNotices::Notice lostTrack() {
  ChangeNotices::Notice n;
  n.lost = true;
  return n;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

std::unique_ptr<ChangeNotices> ChangeNotices::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  // The mount table: a mount or unmount anywhere changes what paths name without
  // a notice of any watch; its descriptor polls as changed when that happens.
  const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  const int ready = mounts < 0 ? -1 : ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event notices{EPOLLIN, {.fd = fd}};
  epoll_event table{EPOLLPRI, {.fd = mounts}};
  if (ready < 0 || ::epoll_ctl(ready, EPOLL_CTL_ADD, fd, &notices) != 0 ||
      ::epoll_ctl(ready, EPOLL_CTL_ADD, mounts, &table) != 0) {
    if (ready >= 0) ::close(ready);
    if (mounts >= 0) ::close(mounts);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ChangeNotices>(new ChangeNotices(fd, mounts, ready));
}

ChangeNotices::~ChangeNotices() {
  ::close(ready_);
  ::close(fd_);
  ::close(mounts_);
}

void ChangeNotices::use(int watch) { ++uses_[watch]; }

int ChangeNotices::watchDirectory(const std::string& path, uint64_t device, bool access) {
  if (auto it = dirs_.find(path); it != dirs_.end()) {
    Dir& known = it->second;
    if (!access || known.access) return known.watch;
    // Watched so far without changes in access; the same directory takes them on,
    // or the route is not covered.
    const int watch =
        ::inotify_add_watch(fd_, path.c_str(), kDirectoryEvents | kAccessEvents | IN_MASK_ADD);
    if (watch != known.watch) {
      // path names another directory now (its notice is still queued): a watch
      // made just now on that one goes again.
      if (watch >= 0 && !paths_.contains(watch)) ::inotify_rm_watch(fd_, watch);
      return -1;
    }
    known.access = true;
    return watch;
  }
  // Added to what the directory may be watched for already (under a name it had
  // before a move, or another one), which other routes may need.
  const int watch = ::inotify_add_watch(
      fd_, path.c_str(), kDirectoryEvents | (access ? kAccessEvents : 0) | IN_MASK_ADD);
  if (watch < 0) return -1;
  if (auto known = paths_.find(watch); known != paths_.end() && known->second != path) {
    // The same directory under two names (a bind mount): a notice could not say
    // which of them it is about.
    if (auto other = dirs_.find(known->second);
        other != dirs_.end() && other->second.watch == watch)
      return -1;
    known->second = path;  // the old name was forgotten: it was moved here
  }
  dirs_[path] = Dir{watch, device, access};
  paths_[watch] = path;
  return watch;
}

bool ChangeNotices::watchRoute(const std::string& path, const FileHandle& file, Route& route,
                               EntryStatus& status) {
  route = Route{};
  struct stat opened;
  struct statfs fsInfo;
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      ::fstatfs(file.get(), &fsInfo) != 0 || !reportsEveryChange(fsInfo.f_type))
    return false;
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  // The directories on the way: "/" and the path up to each later "/".
  std::vector<size_t> slashes;
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/') slashes.push_back(i);
  const size_t dirs = slashes.size();
  auto dirPath = [&](size_t j) { return j == 0 ? std::string("/") : path.substr(0, slashes[j]); };
  auto nameIn = [&](size_t j) {
    const size_t from = slashes[j] + 1;
    const size_t to = j + 1 < dirs ? slashes[j + 1] : path.size();
    return path.substr(from, to - from);
  };

  // Every directory from "/" down, whichever file systems it crosses: a directory
  // that holds a mount point can still be moved or closed to the server, and the
  // paths through it with it. Each is checked once, when first watched; one known
  // already is the one its path names (a change since would have been noticed).
  // Watched from the top down: a directory replaced after its parent is watched
  // is noticed there, one replaced before is the one watched.
  uint64_t checkedDevice = static_cast<uint64_t>(opened.st_dev);  // trusted
  uint64_t aboveDevice = 0;
  for (size_t j = 0; j < dirs; ++j) {
    const std::string dir = dirPath(j);
    uint64_t device;
    if (auto it = dirs_.find(dir); it != dirs_.end()) {
      device = it->second.device;
    } else {
      struct stat st;
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
      device = static_cast<uint64_t>(st.st_dev);
      if (device != checkedDevice) {
        if (::statfs(dir.c_str(), &fsInfo) != 0 || !reportsEveryChange(fsInfo.f_type)) return false;
        checkedDevice = device;
      }
    }
    // The file is a mount of its own (a file bound over a name in its directory).
    if (j + 1 == dirs && device != static_cast<uint64_t>(opened.st_dev)) return false;
    // Changes in access: of the next directory on the way, reported here; and of
    // this one itself where nothing above reports them ("/", a mount's top).
    const bool access = j + 1 < dirs || j == 0 || device != aboveDevice;
    aboveDevice = device;
    const int watch = watchDirectory(dir, device, access);
    if (watch < 0) return false;
    use(watch);
    route.steps.push_back(Step{watch, nameIn(j)});
  }
  const int fileWatch = ::inotify_add_watch(fd_, path.c_str(), kFileEvents);
  if (fileWatch < 0) return false;
  use(fileWatch);
  route.fileWatch = fileWatch;
  // Everything is watched: the path's status from now on is noticed when it changes.
  bool isLink = false;
  if (statEntry(path, status, isLink) != FsError::none || isLink || !status.isRegular ||
      status.identity.device != static_cast<uint64_t>(opened.st_dev) ||
      status.identity.inode != static_cast<uint64_t>(opened.st_ino))
    return false;
  return true;
}

void ChangeNotices::release(const Route& route) {
  auto letGo = [this](int watch) {
    auto it = uses_.find(watch);
    if (it == uses_.end() || --it->second > 0) return;
    uses_.erase(it);
    ::inotify_rm_watch(fd_, watch);  // fails harmlessly for a watch the system ended
    if (auto p = paths_.find(watch); p != paths_.end()) {
      if (auto d = dirs_.find(p->second); d != dirs_.end() && d->second.watch == watch)
        dirs_.erase(d);
      paths_.erase(p);
    }
  };
  for (const Step& step : route.steps) letGo(step.watch);
  if (route.fileWatch >= 0) letGo(route.fileWatch);
}

void ChangeNotices::forgetDirectories(const std::string& path) {
  const std::string below = path == "/" ? "/" : path + "/";
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (it->first == path || it->first.starts_with(below))
      it = dirs_.erase(it);
    else
      ++it;
  }
}

void ChangeNotices::drain(std::vector<Notice>& out) {
  // A notice is queued, and the queue marked ready, before the change that made
  // it returns, so a request that arrived after a change finds it here. The
  // mount table reports a change once (EPOLLPRI with EPOLLERR), to the first
  // wait after it.
  epoll_event ready[2];
  int n;
  do {
    n = ::epoll_wait(ready_, ready, 2, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    dirs_.clear();
    out.push_back(lostTrack());
    return;
  }
  bool queued = false;
  for (int i = 0; i < n; ++i) {
    if (ready[i].data.fd == fd_) {
      queued = (ready[i].events & EPOLLIN) != 0;
    } else if ((ready[i].events & (EPOLLPRI | EPOLLERR)) != 0) {
      dirs_.clear();
      out.push_back(lostTrack());
    }
  }
  if (!queued) return;

  alignas(inotify_event) char buf[16 * 1024];
  constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
  for (;;) {
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      dirs_.clear();
      out.push_back(lostTrack());
      return;
    }
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += sizeof(inotify_event) + ev->len;
      if ((ev->mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) != 0 || ev->wd < 0) {
        dirs_.clear();
        out.push_back(lostTrack());
        continue;
      }
      Notice notice;
      notice.watch = ev->wd;
      if (ev->len > 0) notice.name = ev->name;  // padded with NULs
      if (auto p = paths_.find(ev->wd); p != paths_.end()) {
        // A directory that moved, went or changed in access, or one below it that
        // did: what is known of the paths through it no longer holds.
        if (notice.name.empty())
          forgetDirectories(p->second);
        else if ((ev->mask & IN_ISDIR) != 0)
          forgetDirectories(join(p->second, notice.name));
        if ((ev->mask & IN_IGNORED) != 0) paths_.erase(p);
      }
      out.push_back(std::move(notice));
    }
    // A read that left room for more took everything queued when it was made.
    if (static_cast<size_t>(got) + kLargestEvent <= sizeof buf) return;
  }
}

}  // namespace qk
