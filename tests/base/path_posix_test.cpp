// POSIX path rules: "/" separates, a backslash is an ordinary character, and a
// root is "/".
#include <gtest/gtest.h>

#include "base/path.h"

namespace qk {
namespace {

TEST(Path, BaseDirJoinRel) {
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(baseName("/a/b//"), "b");
  EXPECT_EQ(baseName("/a\\b"), "a\\b");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(joinPath("/srv", "x/../y"), "/srv/y");
  EXPECT_EQ(*relativePath("/srv", "/srv/a/b"), "a/b");
  EXPECT_EQ(*relativePath("/srv", "/srv"), ".");
  EXPECT_EQ(*relativePath("/", "/a"), "a");
  EXPECT_FALSE(relativePath("/srv", "/srvx/a").ok());
}

TEST(Path, AbsoluteKeepsSlashRoots) { EXPECT_EQ(*absolutePath("/p/q/.."), "/p"); }

}  // namespace
}  // namespace qk
