#include "base/dirwalk.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixture.h"

namespace qk {
namespace {

using testing::TempDir;

std::vector<std::string> walkAll(const std::string& root, bool sorted = true) {
  std::vector<std::string> seen;
  WalkOptions options;
  options.sorted = sorted;
  Status s = walkTree(root, options, [&](const WalkEntry& e) {
    seen.push_back(std::string(e.relPath()) + (e.isDir() ? "/" : ""));
    return WalkStep::Continue;
  });
  EXPECT_TRUE(s.ok());
  return seen;
}

TEST(WalkTree, DepthFirstInByteOrder) {
  TempDir tmp;
  for (auto f : {"b", "a/z", "a/y/x", "A", "a-b", "a.b", "a_b", "\xC3\xA9"})
    testing::writeFile(tmp / f);
  EXPECT_EQ(walkAll(tmp.path()), (std::vector<std::string>{"A", "a/", "a/y/", "a/y/x", "a/z", "a-b",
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
    return WalkStep::Continue;
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + (tmp / "nope") + ": no such file or directory");
  EXPECT_EQ(visits, 0);
}

}  // namespace
}  // namespace qk
