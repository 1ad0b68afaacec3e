// The directory walk with symbolic links: never followed below the root, reported
// with their own kinds and times.
#include "base/dirwalk.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixture_posix.h"

namespace qk {
namespace {

using testing::TempDir;

TEST(WalkTree, SkipDirAndLinks) {
  TempDir tmp;
  testing::writeFile(tmp / "root/skip/inner");
  testing::writeFile(tmp / "root/keep/inner");
  testing::writeFile(tmp / "target/t");
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "root/link").c_str()), 0);
  std::vector<std::string> seen;
  Status s = walkTree(tmp / "root", {}, [&](const WalkEntry& e) {
    seen.push_back(std::string(e.relPath()) + (e.isDir() ? "/" : ""));
    return e.name() == "skip" ? WalkStep::skipDir : WalkStep::proceed;
  });
  ASSERT_TRUE(s.ok());
  // The link is visited as an entry of its own and not entered.
  EXPECT_EQ(seen, (std::vector<std::string>{"keep/", "keep/inner", "link", "skip/"}));
}

TEST(WalkTree, ModificationTimes) {
  TempDir tmp;
  testing::writeFile(tmp / "a");
  testing::writeFile(tmp / "b");
  testing::writeFile(tmp / "target");
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  testing::setMTime(tmp / "a", 1700000000);
  testing::setLinkMTime(tmp / "link", 1600000000);  // the link's own time
  std::vector<std::pair<std::string, std::optional<int64_t>>> times;
  Status s = walkTree(tmp.path(), {}, [&](const WalkEntry& e) {
    if (e.name() == "a") ::unlink((tmp / "b").c_str());  // b vanishes after the listing
    times.emplace_back(std::string(e.name()), e.modTimeNs());
    return WalkStep::proceed;
  });
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times[0], (std::pair<std::string, std::optional<int64_t>>{"a", 1700000000000000000}));
  EXPECT_EQ(times[1].first, "b");
  EXPECT_FALSE(times[1].second.has_value());
  EXPECT_EQ(times[2],
            (std::pair<std::string, std::optional<int64_t>>{"link", 1600000000000000000}));
}

TEST(ListDir, SortedWithKinds) {
  TempDir tmp;
  testing::writeFile(tmp / "b");
  testing::writeFile(tmp / "a/x");
  ASSERT_EQ(::symlink((tmp / "a").c_str(), (tmp / "c").c_str()), 0);
  auto listing = listDir(tmp.path());
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->size(), 3u);
  EXPECT_EQ((*listing)[0].name, "a");
  EXPECT_TRUE((*listing)[0].isDir);
  EXPECT_EQ((*listing)[1].name, "b");
  EXPECT_FALSE((*listing)[1].isDir);
  EXPECT_EQ((*listing)[2].name, "c");
  EXPECT_FALSE((*listing)[2].isDir);  // a link to a directory is no directory
  auto missing = listDir(tmp / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "nope") + ": no such file or directory");
}

}  // namespace
}  // namespace qk
