#include "base/dirwalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/working_dir.h"

#include "fixture.h"

namespace qk {
namespace {

using testing::TempDir;

// The walk's paths with "/" for the system's separator, which must be the only
// one in them.
std::vector<std::string> walkAll(const std::string& root, bool sorted = true) {
  std::vector<std::string> seen;
  const char sep = pathSeparator();
  WalkOptions options;
  options.sorted = sorted;
  Status s = walkTree(root, options, [&](const WalkEntry& e) {
    std::string rel(e.relPath());
    if (sep != '/') {
      EXPECT_EQ(rel.find('/'), std::string::npos) << rel;
      std::replace(rel.begin(), rel.end(), sep, '/');
    }
    seen.push_back(rel + (e.isDir() ? "/" : ""));
    return WalkStep::proceed;
  });
  EXPECT_TRUE(s.ok());
  return seen;
}

TEST(WalkTree, DepthFirstInByteOrder) {
  TempDir tmp;
  // ("Z", not "A": a name that differs from another only in case is one name on
  // Windows.)
  for (auto f : {"b", "a/z", "a/y/x", "Z", "a-b", "a.b", "a_b", "\xC3\xA9"})
    testing::writeFile(tmp / f);
  EXPECT_EQ(walkAll(tmp.path()), (std::vector<std::string>{"Z", "a/", "a/y/", "a/y/x", "a/z", "a-b",
                                                           "a.b", "a_b", "b", "\xC3\xA9"}));
}

TEST(WalkTree, UnsortedVisitsTheSameEntries) {
  TempDir tmp;
  for (auto f : {"b", "a/z", "a/y/x", "c"}) testing::writeFile(tmp / f);
  auto seen = walkAll(tmp.path(), false);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "a/y/", "a/y/x", "a/z", "b", "c"}));
}

TEST(WalkTree, MissingRootIsAnError) {
  TempDir tmp;
  int visits = 0;
  Status s = walkTree(tmp / "nope", {}, [&](const WalkEntry&) {
    ++visits;
    return WalkStep::proceed;
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + (tmp / "nope") + ": no such file or directory");
  EXPECT_EQ(visits, 0);
}

}  // namespace
}  // namespace qk
