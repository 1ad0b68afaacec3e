// Descriptors kept between requests must never change an answer: a kept file is
// used only while its path still names the same file in the same state of access,
// contents are read live, and nothing stays open past the idle time or the bound.
#include "files/open_file_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "files/open_file_cache_fixture.h"

namespace qk::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Descriptors open in the process, where the system lists them (Linux); -1 elsewhere.
long openDescriptors() {
#ifdef _WIN32
  return -1;
#else
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec || n == 0 ? -1 : n;
#endif
}

TEST_F(OpenFileCacheTest, SameFileIsServedFromTheKeptDescriptor) {
  OpenFileCache cache(manual());
  const std::string a = root_ + "/a.ts";
  writeFile(a, "first");
  SharedFile one, two;
  EXPECT_EQ(fetch(cache, a, &one), "first");
  EXPECT_EQ(fetch(cache, a, &two), "first");
  EXPECT_EQ(one.get(), two.get());
  // Written in place, longer: the new size and bytes.
  writeFile(a, "second, longer");
  EXPECT_EQ(fetch(cache, a), "second, longer");
  EXPECT_EQ(cache.size(), 1u);
}

// The cache as the server makes it: whatever it keeps, a served file can be
// replaced by a rename, deleted and made again between requests (Windows keeps
// nothing, since an open file there would keep its name in use).
TEST_F(OpenFileCacheTest, TheServersCacheNeverStandsInTheWayOfASave) {
  OpenFileCache cache;
  if (openFilesHoldTheirNames()) {
    EXPECT_EQ(cache.capacity(), 0u);
  }
  const std::string a = root_ + "/live.m3u8";
  writeFile(a, "v1");
  EXPECT_EQ(fetch(cache, a), "v1");
  writeFile(root_ + "/tmp", "v2");
  std::error_code ec;
  fs::rename(root_ + "/tmp", a, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(fetch(cache, a), "v2");
  ASSERT_TRUE(fs::remove(a, ec)) << ec.message();
  writeFile(a, "v3, made again");
  EXPECT_EQ(fetch(cache, a), "v3, made again");
}

TEST_F(OpenFileCacheTest, DirectoriesAreNotKept) {
  OpenFileCache cache(manual());
  OpenedFile o = cache.open(root_, 0);
  EXPECT_EQ(o.error, FsError::none);
  EXPECT_TRUE(o.file && *o.file);
  EXPECT_EQ(cache.size(), 0u);
}

// The caches of the serving threads share the process's bound: together they
// keep at most an eighth of the descriptor limit and 256, each of them some
// while there are no more of them than that.
TEST_F(OpenFileCacheTest, CachesThatShareTheBoundKeepItTogether) {
  const size_t bound = openFilesHoldTheirNames() ? 0 : std::min<size_t>(openFileLimit() / 8, 256);
  for (const size_t caches : {1, 3, 16, 255, 256, 1000}) {
    SCOPED_TRACE(caches);
    OpenFileCache::Options o;
    o.shareOf = caches;
    o.sweeper = false;
    o.notices = false;
    const size_t each = OpenFileCache(o).capacity();
    EXPECT_LE(each * caches, bound);
    if (caches <= bound) {
      EXPECT_GE(each, 1u);  // every thread keeps some
    }
  }
}

TEST_F(OpenFileCacheTest, BoundedAndClosedWhenIdle) {
  // Descriptors are counted where the system lists them, from the count with the
  // cache made (its change notices hold descriptors of their own).
  long baseline = -1;
  auto expectOpen = [&](long extra) {
    if (baseline >= 0) {
      EXPECT_EQ(openDescriptors(), baseline + extra);
    }
  };
  {
    OpenFileCache cache(manual(2));
    baseline = openDescriptors();
    for (const char* name : {"/1", "/2", "/3"}) writeFile(root_ + name, name);
    SharedFile first, again;
    fetch(cache, root_ + "/1", &first);
    fetch(cache, root_ + "/2");
    fetch(cache, root_ + "/1");  // "/2" is now the least recently used
    fetch(cache, root_ + "/3");
    EXPECT_EQ(cache.size(), 2u);
    expectOpen(2);
    fetch(cache, root_ + "/1", &again);  // still the kept one: "/2" made room
    EXPECT_EQ(first.get(), again.get());
    first.reset();
    again.reset();
    // A reply still sending keeps its descriptor past the sweep.
    SharedFile sending;
    fetch(cache, root_ + "/1", &sending);
    cache.sweep();
    EXPECT_EQ(cache.size(), 0u);
    expectOpen(1);
    sending.reset();
    expectOpen(0);
  }
  {
    // The sweeper thread closes what has been idle for the idle time, in every
    // cache that uses it (one a serving thread), and goes on for the others when
    // one of them goes; a cache made after it slept is swept as well.
    OpenFileCache::Options o;
    o.capacity = 4;
    o.idle = 50ms;
    OpenFileCache one(o);
    auto two = std::make_unique<OpenFileCache>(o);
    baseline = openDescriptors();
    // The sweeper closes the descriptors just after it takes them out of the
    // map, so the count is waited for as well.
    auto swept = [&](const OpenFileCache& cache) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while ((cache.size() > 0 || openDescriptors() > baseline) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      return cache.size() == 0;
    };
    fetch(one, root_ + "/1");
    fetch(*two, root_ + "/2");
    expectOpen(2);
    EXPECT_TRUE(swept(one));
    EXPECT_TRUE(swept(*two));
    expectOpen(0);
    two.reset();
    baseline = openDescriptors();
    fetch(one, root_ + "/1");
    EXPECT_TRUE(swept(one));
    OpenFileCache three(o);
    baseline = openDescriptors();
    fetch(three, root_ + "/3");
    EXPECT_TRUE(swept(three));
    expectOpen(0);
  }
}

}  // namespace
}  // namespace qk::http
