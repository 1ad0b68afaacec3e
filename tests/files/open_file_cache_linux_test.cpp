// The open-file cache where kept files leave their names free (Linux): files
// replaced under a kept descriptor, special files, the mapped head of kept files,
// and running out of descriptors.
#include "files/open_file_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "files/open_file_cache_fixture.h"

namespace qk::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every way the path can come to name another file, or the file can change in
// who may read it, opens it afresh.
TEST_F(OpenFileCacheTest, ReplacedMovedOrChangedFilesAreOpenedAfresh) {
  OpenFileCache cache(manual());
  const std::string dir = root_ + "/d";
  const std::string a = dir + "/a.m3u8";
  fs::create_directory(dir);
  writeFile(a, "v1");
  SharedFile before;
  EXPECT_EQ(fetch(cache, a, &before), "v1");

  // Replaced by rename (how editors and packagers save): the new file, while a
  // reply still sending the old one keeps reading the old one.
  writeFile(dir + "/tmp", "v2 by rename");
  fs::rename(dir + "/tmp", a);
  SharedFile after;
  EXPECT_EQ(fetch(cache, a, &after), "v2 by rename");
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(readAll(before, EntryStatus{.size = 2, .identity = {}}), "v1");

  // The directory above moved away and made anew.
  fs::rename(dir, root_ + "/old");
  fs::create_directory(dir);
  writeFile(a, "v3 in a new directory");
  EXPECT_EQ(fetch(cache, a), "v3 in a new directory");

  // Permissions changed (on Windows, made read-only): opened again, so a new
  // open's checks apply.
  constexpr fs::perms kWrite =
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  SharedFile kept, chmodded;
  fetch(cache, a, &kept);
  fs::permissions(a, kWrite, fs::perm_options::remove);
  fetch(cache, a, &chmodded);
  EXPECT_NE(kept.get(), chmodded.get());

  // Deleted: not found, and the descriptor is let go.
  kept.reset();
  chmodded.reset();
  fs::permissions(a, fs::perms::owner_write, fs::perm_options::add);
  fs::remove(a);
  OpenedFile o = cache.open(a, 0);
  EXPECT_EQ(o.error, FsError::notFound);
  EXPECT_EQ(o.failedAt, OpenStep::open);
  EXPECT_EQ(cache.size(), 0u);
}

// Whatever changes the file or the way to it, a request arriving after the change
// gets what a fresh open gives, whether the cache trusts the system's change
// notices or looks every path up; links on the way are followed, never trusted.
TEST_F(OpenFileCacheTest, EveryChangeOnTheWayIsSeenByTheNextRequest) {
  struct Change {
    const char* what;
    std::function<void(const std::string& top)> apply;  // top: the tree's root
  };
  const Change changes[] = {
      {"rewritten in place", [](const std::string& t) { writeFile(t + "/d/e/f.ts", "rewritten"); }},
      {"appended to",
       [](const std::string& t) { std::ofstream(t + "/d/e/f.ts", std::ios::app) << " and more"; }},
      {"written through another link",
       [](const std::string& t) {
         fs::create_hard_link(t + "/d/e/f.ts", t + "/other");
         writeFile(t + "/other", "through the other link");
       }},
      {"given a new time",
       [](const std::string& t) {
         struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, (t + "/d/e/f.ts").c_str(), times, 0);
       }},
      {"replaced by rename",
       [](const std::string& t) {
         writeFile(t + "/tmp", "renamed over");
         fs::rename(t + "/tmp", t + "/d/e/f.ts");
       }},
      {"replaced by a link",
       [](const std::string& t) {
         writeFile(t + "/target", "the link's target");
         fs::remove(t + "/d/e/f.ts");
         fs::create_symlink(t + "/target", t + "/d/e/f.ts");
       }},
      {"its directory moved and made anew",
       [](const std::string& t) {
         fs::rename(t + "/d/e", t + "/e.old");
         fs::create_directory(t + "/d/e");
         writeFile(t + "/d/e/f.ts", "in a new directory");
       }},
      {"a directory above moved and made anew",
       [](const std::string& t) {
         fs::rename(t + "/d", t + "/d.old");
         fs::create_directories(t + "/d/e");
         writeFile(t + "/d/e/f.ts", "below a new directory");
       }},
      {"a directory above replaced by a link",
       [](const std::string& t) {
         fs::create_directories(t + "/elsewhere/e");
         writeFile(t + "/elsewhere/e/f.ts", "through a linked directory");
         fs::rename(t + "/d", t + "/d.old");
         fs::create_directory_symlink(t + "/elsewhere", t + "/d");
       }},
      {"then changed behind that link",
       [](const std::string& t) {
         fs::create_directories(t + "/elsewhere/e");
         fs::rename(t + "/d", t + "/d.old");
         fs::create_directory_symlink(t + "/elsewhere", t + "/d");
         writeFile(t + "/elsewhere/e/f.ts", "first");
       }},
      {"removed", [](const std::string& t) { fs::remove(t + "/d/e/f.ts"); }},
      {"its directory removed", [](const std::string& t) { fs::remove_all(t + "/d/e"); }},
  };
  for (const bool notices : {true, false}) {
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(c.what) + (notices ? ", with notices" : ", without"));
      const std::string top = root_ + "/" + std::to_string(&c - changes) + (notices ? "n" : "");
      const std::string path = top + "/d/e/f.ts";
      fs::create_directories(top + "/d/e");
      writeFile(path, "original");
      OpenFileCache cache(manual(16, notices));
      auto request = [&](SharedFile& f, EntryStatus& st) {
        OpenedFile o = cache.open(path, arrivalClock());
        f = std::move(o.file);
        st = o.status;
        return o.error;
      };
      SharedFile f;
      EntryStatus st;
      ASSERT_EQ(request(f, st), FsError::none);
      ASSERT_EQ(request(f, st), FsError::none);  // a kept file
      c.apply(top);
      if (std::string(c.what) == "then changed behind that link") {
        ASSERT_EQ(request(f, st), FsError::none);  // kept through the link
        writeFile(top + "/elsewhere/e/f.ts", "changed behind the link");
      }
      OpenedFile opened = openFresh(path);
      const SharedFile& fresh = opened.file;
      const EntryStatus& freshStatus = opened.status;
      const FsError want = opened.error;
      ASSERT_EQ(request(f, st), want);
      if (want != FsError::none) continue;
      EXPECT_EQ(readAll(f, st), readAll(fresh, freshStatus));
      EXPECT_EQ(st.size, freshStatus.size);
      EXPECT_EQ(st.mtimeSec, freshStatus.mtimeSec);
      EXPECT_EQ(st.mtimeNsec, freshStatus.mtimeNsec);
      EXPECT_TRUE(st.identity == freshStatus.identity);
      // And again, now that the change has been seen.
      EXPECT_EQ(request(f, st), FsError::none);
      EXPECT_EQ(readAll(f, st), readAll(fresh, freshStatus));
    }
  }
}

// A mount changes what a path names without a notice from any watched
// directory: the mount table's change sends the next request to a lookup, and so
// does the unmount. Run in a child with a mount namespace of its own, private, so
// that no other process sees the mounts (skipped without the right to make one).
TEST_F(OpenFileCacheTest, AMountOnTheWayIsSeenByTheNextRequest) {
  const std::string dir = root_ + "/d";
  const std::string path = dir + "/e/f.ts";
  fs::create_directories(dir + "/e");
  writeFile(path, "original");
  constexpr int kCannot = 77;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kCannot);
    OpenFileCache cache(manual());
    auto read = [&] {
      OpenedFile o = cache.open(path, arrivalClock());
      if (!o || !o.file) return std::string();
      return readAll(o.file, o.status);
    };
    // The exit status says which step failed.
    if (read() != "original" || read() != "original") ::_exit(1);  // the second from the kept file
    if (::mount("qkserv-test", dir.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(kCannot);
    fs::create_directories(dir + "/e");
    writeFile(path, "on the mount");
    if (read() != "on the mount" || read() != "on the mount") ::_exit(2);
    if (::umount2(dir.c_str(), MNT_DETACH) != 0) ::_exit(3);
    if (read() != "original") ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannot) GTEST_SKIP() << "cannot mount in a namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: before the mount, 2: on the mount, 3: unmounting, "
                                       "4: after the unmount";
}

// A directory that holds a mount point is on the file system outside it, and can
// be moved or closed while the mount stays: the next request sees that, as it
// sees changes below the mount. The tree is handed to an unprivileged user that
// the child becomes once the mount is made, so that closing a directory refuses
// the open as it would refuse a server run by a user.
TEST_F(OpenFileCacheTest, ADirectoryAboveAMountIsWatchedToo) {
  const std::string x = root_ + "/x";
  const std::string mount = x + "/m";
  const std::string path = mount + "/f.ts";
  fs::create_directories(mount);
  constexpr int kCannot = 77;
  constexpr uid_t kNobody = 65534;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("qkserv-test", mount.c_str(), "tmpfs", 0, nullptr) != 0)
      ::_exit(kCannot);
    writeFile(path, "on the mount");
    if (::chown(root_.c_str(), kNobody, kNobody) != 0 ||
        ::chown(x.c_str(), kNobody, kNobody) != 0 || ::chown(mount.c_str(), kNobody, kNobody) != 0 ||
        ::chown(path.c_str(), kNobody, kNobody) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(kCannot);
    OpenFileCache cache(manual());
    auto request = [&] { return cache.open(path, arrivalClock()).error; };
    // Twice: the second from the kept file, which is watched from then on. The
    // exit status says which step failed.
    auto kept = [&] { return request() == FsError::none && request() == FsError::none; };
    if (!kept()) ::_exit(1);
    if (::rename(x.c_str(), (root_ + "/y").c_str()) != 0) ::_exit(kCannot);
    if (request() != FsError::notFound) ::_exit(2);
    if (::rename((root_ + "/y").c_str(), x.c_str()) != 0 || !kept()) ::_exit(3);
    if (::chmod(x.c_str(), 0) != 0) ::_exit(kCannot);
    if (request() != FsError::permission) ::_exit(4);
    if (::chmod(x.c_str(), 0755) != 0 || !kept()) ::_exit(5);
    // The file's own directory is the mount's top, which nothing above reports on.
    if (::chmod(mount.c_str(), 0) != 0) ::_exit(kCannot);
    if (request() != FsError::permission) ::_exit(6);
    if (::chmod(mount.c_str(), 0755) != 0 || !kept()) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannot)
    GTEST_SKIP() << "cannot mount in a namespace of its own, or become another user, here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: before, 2: after the move, 3: moved back, "
                                       "4: after the chmod, 5: opened again, "
                                       "6: after the mount's top's chmod, 7: opened again";
}

// A directory on the way closed to the server, and opened again, is seen by the
// next request: the file's own directory (reported by the one above it), the one
// above, and a file's directory that is also on the way to another kept file. As
// an unprivileged user, so that a closed directory refuses the open.
TEST_F(OpenFileCacheTest, ADirectoryClosedOnTheWayIsSeen) {
  const std::string d = root_ + "/d";
  const std::string e = d + "/e";
  const std::string upper = d + "/f.ts";  // d is its file's directory and on e's way
  const std::string path = e + "/f.ts";
  fs::create_directories(e);
  writeFile(path, "below");
  writeFile(upper, "above");
  constexpr int kCannot = 77;
  constexpr uid_t kNobody = 65534;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const std::string& p : {root_, d, e, path, upper})
      if (::chown(p.c_str(), kNobody, kNobody) != 0) ::_exit(kCannot);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(kCannot);
    OpenFileCache cache(manual());
    auto request = [&](const std::string& p) { return cache.open(p, arrivalClock()).error; };
    auto kept = [&](const std::string& p) {
      return request(p) == FsError::none && request(p) == FsError::none;
    };
    // The exit status says which step failed.
    if (!kept(upper) || !kept(path)) ::_exit(1);
    if (::chmod(e.c_str(), 0) != 0) ::_exit(kCannot);
    if (request(path) != FsError::permission || !kept(upper)) ::_exit(2);
    if (::chmod(e.c_str(), 0755) != 0 || !kept(path)) ::_exit(3);
    if (::chmod(d.c_str(), 0) != 0) ::_exit(kCannot);
    if (request(path) != FsError::permission || request(upper) != FsError::permission) ::_exit(4);
    if (::chmod(d.c_str(), 0755) != 0 || !kept(path) || !kept(upper)) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannot) GTEST_SKIP() << "cannot become another user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: before, 2: the file's directory closed, "
                                       "3: opened again, 4: the one above closed, "
                                       "5: opened again";
}

// A write through a shared mapping moves the file's times with no notice from the
// system: the status a request gets is the file's own all the same, so that its
// Last-Modified and conditions follow.
TEST_F(OpenFileCacheTest, TimesMovedWithoutANoticeAreSeen) {
  const std::string path = root_ + "/f.ts";
  writeFile(path, "original");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  OpenFileCache cache(manual());
  auto request = [&] {
    OpenedFile o = cache.open(path, arrivalClock());
    EXPECT_EQ(o.error, FsError::none);
    return o.status;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request().mtimeSec, 1000000000);  // kept, then watched

  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  static_cast<char*>(map)[0] = 'O';
  ASSERT_EQ(::msync(map, 8, MS_SYNC), 0);
  ::munmap(map, 8);
  ::close(fd);
  struct stat now;
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  if (now.st_mtim.tv_sec == 1000000000)
    GTEST_SKIP() << "the file system of " << root_ << " keeps the time of a mapped write";
  for (int i = 0; i < 2; ++i) {
    const EntryStatus st = request();
    EXPECT_EQ(st.mtimeSec, now.st_mtim.tv_sec);
    EXPECT_EQ(st.mtimeNsec, now.st_mtim.tv_nsec);
    EXPECT_EQ(st.identity.changeSec, now.st_ctim.tv_sec);
  }
}

// The watches of the system's change notices (listed in /proc/self/fdinfo) last
// as long as the kept files they cover: none is left once those are swept.
TEST_F(OpenFileCacheTest, WatchesEndWithTheFilesKept) {
  auto watches = [] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
      std::ifstream info(e.path());
      std::string line;
      while (std::getline(info, line)) n += line.starts_with("inotify wd:");
    }
    return n;
  };
  OpenFileCache cache(manual(64));
  for (int i = 0; i < 40; ++i) {
    const std::string dir = root_ + "/" + std::to_string(i % 8) + "/" + std::to_string(i);
    fs::create_directories(dir);
    writeFile(dir + "/f.ts", "x");
    fetch(cache, dir + "/f.ts");
    fetch(cache, dir + "/f.ts");
  }
  EXPECT_EQ(cache.size(), 40u);
  const size_t watched = watches();
  if (watched == 0) GTEST_SKIP() << "the file system of " << root_ << " gives no change notices";
  // 40 files, 40 directories of them, 8 above those, and the route down to root_.
  EXPECT_GE(watched, 88u);
  cache.sweep();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(watches(), 0u);
}

// A lookup made after a request arrived answers it: requests that arrived before
// the latest lookup of a kept file use its result; later ones look again.
TEST_F(OpenFileCacheTest, ALookupAnswersTheRequestsThatArrivedBeforeIt) {
  OpenFileCache cache(manual());
  const std::string a = root_ + "/a.ts";
  writeFile(a, "old");
  auto openFor = [&](uint64_t receivedAt) {
    OpenedFile o = cache.open(a, receivedAt);
    EXPECT_EQ(o.error, FsError::none);
    return o.file ? readAll(o.file, o.status) : "(none)";
  };
  const uint64_t early = arrivalClock();
  EXPECT_EQ(openFor(early), "old");
  writeFile(root_ + "/tmp", "new one");
  fs::rename(root_ + "/tmp", a);
  // Arrived before that lookup, so before the change: the lookup's answer stands.
  EXPECT_EQ(openFor(early), "old");
  // Arrived after the change: looked up again.
  EXPECT_EQ(openFor(arrivalClock()), "new one");
  writeFile(root_ + "/tmp", "newest");
  fs::rename(root_ + "/tmp", a);
  EXPECT_EQ(openFor(0), "newest");
}

TEST_F(OpenFileCacheTest, OnlyPlainFilesAreKept) {
  OpenFileCache cache(manual());
  const std::string fifo = root_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo}) {
    OpenedFile o = cache.open(path, 0);
    EXPECT_EQ(o.error, FsError::none) << path;
    EXPECT_TRUE(o.file && *o.file);
  }
  EXPECT_EQ(cache.size(), 0u);
}

// A kept file is read as it is at the moment of the read: changed, grown or cut
// short under the kept descriptor.
TEST_F(OpenFileCacheTest, KeptFileReadsWhatTheFileHoldsNow) {
  const std::string path = root_ + "/seg.ts";
  writeFile(path, std::string(10000, 'a'));
  OpenFileCache cache(manual());
  SharedFile f;
  EXPECT_EQ(fetch(cache, path, &f), std::string(10000, 'a'));
  ASSERT_TRUE(f);

  const int w = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::pwrite(w, "bbbb", 4, 5000), 4);
  char buf[16] = {};
  ASSERT_TRUE(readExactly(*f, 4998, buf, 8));
  EXPECT_EQ(std::string(buf, 8), "aabbbbaa");
  ASSERT_EQ(::pwrite(w, "tail", 4, 70000), 4);
  ASSERT_TRUE(readExactly(*f, 9998, buf, 4));
  EXPECT_EQ(std::string(buf, 4), std::string("aa\0\0", 4));
  ASSERT_TRUE(readExactly(*f, 70000, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "tail");

  ASSERT_EQ(::ftruncate(w, 5000), 0);
  ASSERT_TRUE(readExactly(*f, 0, buf, 8));
  EXPECT_EQ(std::string(buf, 8), "aaaaaaaa");
  EXPECT_FALSE(readExactly(*f, 8192, buf, 16));
  ASSERT_EQ(::ftruncate(w, 0), 0);
  EXPECT_FALSE(readExactly(*f, 0, buf, 16));
  size_t got = 99;
  EXPECT_EQ(readAt(*f, 4096, buf, 16, got), FsError::none);
  EXPECT_EQ(got, 0u);
  ::close(w);
}

// Out of descriptors, the kept ones are given up so the request is still served.
TEST_F(OpenFileCacheTest, OutOfDescriptorsClosesKeptOnesAndRetries) {
  for (int i = 0; i < 4; ++i) writeFile(root_ + "/" + std::to_string(i), "x");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OpenFileCache cache(manual(8));
    for (int i = 0; i < 3; ++i) {
      if (!cache.open(root_ + "/" + std::to_string(i), 0)) ::_exit(2);
    }
    // Every descriptor the limit allows taken, so the fourth file cannot be opened
    // beside the three kept ones.
    struct rlimit lim = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    while (::dup(0) >= 0) {
    }
    const FsError e = cache.open(root_ + "/3", 0).error;
    ::_exit(e == FsError::none && cache.size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qk::http
