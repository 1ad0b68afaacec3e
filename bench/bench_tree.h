// Generated media trees for the playlist benchmarks, made once per run in a temporary
// directory and removed at exit; and a bare walk to compare against. Not thread-safe.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qk::bench {

class BenchTree {
 public:
  BenchTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qk-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
  }
  ~BenchTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  BenchTree(const BenchTree&) = delete;
  BenchTree& operator=(const BenchTree&) = delete;

  const std::string& root() const { return root_; }

  void dir(const std::string& rel) { ::mkdir((root_ + "/" + rel).c_str(), 0755); }
  void file(const std::string& rel) {
    int fd = ::open((root_ + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    ++files_;
  }
  long files() const { return files_; }

 private:
  std::string root_;
  long files_ = 0;
};

inline std::string num(int n, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, n);
  return buf;
}

// readdir of every directory and lstat of every entry by its full path, descending
// into directories: the least any walk that looks at each entry must do.
inline long bareWalk(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  long n = 0;
  std::vector<std::string> subdirs;
  while (struct dirent* de = ::readdir(d)) {
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) subdirs.push_back(std::move(path));
  }
  ::closedir(d);
  for (const auto& s : subdirs) n += bareWalk(s);
  return n;
}

// The same with fstatat relative to the open directory (cheaper path look-ups).
inline long bareWalkAt(int dirFd) {
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    ::close(dirFd);
    return 0;
  }
  long n = 0;
  while (struct dirent* de = ::readdir(d)) {
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) n += bareWalkAt(sub);
    }
  }
  ::closedir(d);
  return n;
}

}  // namespace qk::bench
