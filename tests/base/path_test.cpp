/*
 * Checks lexical path cleaning against a table, and absolute paths by properties that hold on
 * POSIX and Windows alike.
 */
#include "base/path.h"
#include "base/working_dir.h"

#include <gtest/gtest.h>

namespace qk {
namespace {

TEST(Path, Clean) {
  // A surplus ".." vanishes at a root but stays in a relative path: "a/../.." cancels a and leaves
  // "..".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"a/b/../c", "a/c"},
      {"./", "."},
      {"/a\\b/..", "/"},
      {"a/../../b/..", ".."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Path, AbsoluteFromWorkingDirectory) {
  Result<std::string> a = absolutePath("x/../y");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(isAbsolutePath(*a)) << *a;
  EXPECT_EQ(baseName(*a), "y");
  // Compares only the last element, since the whole result is "/p" on POSIX but "\p" on Windows.
  EXPECT_EQ(baseName(*absolutePath("/p/q/..")), "p");
}

}  // namespace
}  // namespace qk
