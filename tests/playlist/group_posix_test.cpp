// Group building with symbolic links, which count by their own names.
#include "playlist/group.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixture_posix.h"
#include "playlist/media.h"

namespace qk {
namespace {

using testing::TempDir;

TEST(BuildGroup, LinksAreClassifiedByTheirOwnNames) {
  TempDir tmp;
  testing::writeFile(tmp / "real.txt");
  testing::makeDirs(tmp / "F");
  testing::makeDirs(tmp / "elsewhere");
  ASSERT_EQ(::symlink((tmp / "real.txt").c_str(), (tmp / "F/Clip.mp4").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "F/Dir.mkv").c_str()), 0);
  plGroup g = plBuildGroup(tmp.path(), tmp / "F", "F", "http://h:1");
  ASSERT_EQ(g.Items.size(), 2u);  // a link to a directory is no directory here
  EXPECT_EQ(g.Items[0].Name, "Clip");
  EXPECT_EQ(g.Items[1].Name, "Dir");
}

}  // namespace
}  // namespace qk
