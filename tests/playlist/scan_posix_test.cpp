// The library scan does not follow symbolic links below the served directory.
#include "playlist/scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixture_posix.h"

namespace qk {
namespace {

using testing::TempDir;

const std::string B = "http://h:1";

std::vector<std::string> groupNames(const plPlaylist& doc) {
  std::vector<std::string> names;
  if (doc.Groups)
    for (const auto& g : *doc.Groups) names.push_back(g.Name);
  return names;
}

TEST(Scan, LinksAreNotFollowed) {
  TempDir tmp;
  testing::writeFile(tmp / "outside/o.mp4");
  testing::makeDirs(tmp / "root");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "root/linked").c_str()), 0);
  EXPECT_FALSE(plScan(tmp / "root", B, "T").Groups.has_value());
  // The served directory itself may be a link: the user named it.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "served").c_str()), 0);
  EXPECT_EQ(groupNames(plScan(tmp / "served", B, "T")), std::vector<std::string>{"served"});
}

}  // namespace
}  // namespace qk
