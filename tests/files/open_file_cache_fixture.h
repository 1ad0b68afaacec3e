// The fixture of the open-file cache tests: a temporary root, and fetches through
// a cache whose sweeps the test makes itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/open_file_cache.h"
#include "fixture.h"

namespace qk::http {

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string readAll(const SharedFile& f, const EntryStatus& st) {
  std::string s(st.size, '\0');
  size_t got = 0;
  EXPECT_EQ(readAt(*f, 0, s.data(), s.size(), got), FsError::none);
  s.resize(got);
  return s;
}

class OpenFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
  }

  // Opens path through cache for a request arriving now, expecting success;
  // returns the file's contents.
  std::string fetch(OpenFileCache& cache, const std::string& path, SharedFile* keep = nullptr) {
    OpenedFile o = cache.open(path, arrivalClock());
    EXPECT_EQ(o.error, FsError::none) << path;
    if (!o.file) return "(none)";
    if (keep) *keep = o.file;
    return readAll(o.file, o.status);
  }

  static OpenFileCache::Options manual(size_t capacity = 16, bool notices = true) {
    OpenFileCache::Options o;
    o.capacity = capacity;
    o.notices = notices;
    o.idle = std::chrono::seconds(0);
    o.sweeper = false;
    return o;
  }

  testing::TempDir tmp_;
  std::string root_;
};

}  // namespace qk::http
