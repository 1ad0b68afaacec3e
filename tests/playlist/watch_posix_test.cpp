// The watcher's fingerprint counts symbolic links by their own names and times.
#include "playlist/watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture_posix.h"

namespace qk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(Fingerprint, LinksCountByTheirOwnNameAndTime) {
  TempDir tmp;
  testing::writeFile(tmp / "target/in.mp4");
  testing::makeDirs(tmp / "root");
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "root/dir.mp4").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "root/plain").c_str()), 0);
  testing::setLinkMTime(tmp / "root/dir.mp4", 5);
  EXPECT_EQ(playlistFingerprint(tmp / "root", tmp / "root/playlist.json"), "dir.mp4|5000000000\n");
}

}  // namespace
}  // namespace qk
