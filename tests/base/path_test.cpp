#include "base/path.h"
#include "base/working_dir.h"

#include <gtest/gtest.h>

namespace qk {
namespace {

TEST(Path, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"},   {"/a/./b/.", "/a/b"},
      {"/a/../../b", "/b"}, {"/..", "/"},       {"a/../..", ".."},     {"../a/..", ".."},
      {"a/b/../c", "a/c"}, {"./", "."},         {"/a\\b/..", "/"},     {"a/../../b/..", ".."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Path, BaseDirJoinRel) {
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(baseName("/a/b//"), "b");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(joinPath("/srv", "x/../y"), "/srv/y");
  EXPECT_EQ(*relativePath("/srv", "/srv/a/b"), "a/b");
  EXPECT_EQ(*relativePath("/srv", "/srv"), ".");
  EXPECT_EQ(*relativePath("/", "/a"), "a");
  EXPECT_FALSE(relativePath("/srv", "/srvx/a").ok());
}

TEST(Path, AbsoluteFromWorkingDirectory) {
  Result<std::string> a = absolutePath("x/../y");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(isAbsolutePath(*a)) << *a;
  EXPECT_EQ(baseName(*a), "y");
  EXPECT_EQ(*absolutePath("/p/q/.."), "/p");
}

}  // namespace
}  // namespace qk
