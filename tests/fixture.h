// Test helpers for every area: a temporary directory removed with everything
// below it, and small file-system steps for building fixture trees, on every
// platform (playlist/fixture_posix.h has the POSIX-only ones). Not thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qk::testing {

// A path from UTF-8 text (Windows would read a plain string in its ANSI code page).
inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::random_device random;
    for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
      std::filesystem::path p = base / ("qk-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
  }
  ~TempDir() {
    std::error_code ec;
    // Restore write permission that a test may have taken away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Creates the file (and its missing parent directories) with the given content.
inline void writeFile(const std::string& path, std::string_view content = "") {
  std::filesystem::create_directories(fsPath(path).parent_path());
  std::ofstream(fsPath(path), std::ios::binary | std::ios::trunc) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void makeDirs(const std::string& path) { std::filesystem::create_directories(fsPath(path)); }

// Sets the modification time (of what a link names) to exactly the given whole
// seconds since the Unix epoch.
inline void setMTime(const std::string& path, long seconds) {
  using namespace std::chrono;
  std::error_code ec;
  std::filesystem::last_write_time(fsPath(path), file_clock::from_sys(sys_seconds(seconds * 1s)),
                                   ec);
}

// Names in a directory, sorted, one per line.
inline std::string listNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(fsPath(dir))) {
    const std::u8string name = e.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

}  // namespace qk::testing
