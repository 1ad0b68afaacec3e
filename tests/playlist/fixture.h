// Test helpers: a temporary directory removed with everything below it, and small
// file-system steps for building fixture trees, on every platform (fixture_posix.h
// has the POSIX-only ones). Not thread-safe.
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

class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::random_device random;
    for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
      std::filesystem::path p = base / ("qk-playlist-" + std::to_string(random()));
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
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

// Sets the modification time (of what a link names) to exactly the given whole
// seconds since the Unix epoch.
inline void setMTime(const std::string& path, long seconds) {
  using namespace std::chrono;
  std::error_code ec;
  std::filesystem::last_write_time(
      path, file_clock::from_sys(sys_seconds(seconds * 1s)), ec);
}

// Names in a directory, sorted, one per line.
inline std::string listNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

}  // namespace qk::testing
