/*
 * Checks writePlaylist on a POSIX file system: what the target holds afterwards, which mode it has
 * and what else lies in its directory. Each test prepares a path inside its own TempDir, makes the
 * call, then compares the returned Status with what is left on disk. Listing the directory is what
 * would reveal a leftover temporary file. Tests that depend on permissions or a size limit make
 * the call in a child through inUnprivilegedChild, which hands back "ok" or the error message as a
 * string.
 */
#include "playlist/playlist_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "fixture_posix.h"

namespace qk {
namespace {

using testing::TempDir;

TEST(WritePlaylist, CreatesWith0644) {
  TempDir tmp;
  const std::string path = tmp / "playlist.json";
  Status s = writePlaylist(path, "{\n}");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(testing::readFile(path), "{\n}");
  EXPECT_EQ(testing::fileMode(path), 0644u);
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
}

TEST(WritePlaylist, ReplacesWholeAndKeepsMode) {
  TempDir tmp;
  const std::string path = tmp / "playlist.json";
  testing::writeFile(path, std::string(5000, 'x'));
  // 0600 differs from the 0644 a new file gets, so the check below can tell a kept mode from a
  // fresh one.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  Status s = writePlaylist(path, "{}");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(testing::readFile(path), "{}");  // nothing of the longer old text remains
  EXPECT_EQ(testing::fileMode(path), 0600u);
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
}

TEST(WritePlaylist, DirectoryGoneFailsAtOpen) {
  TempDir tmp;
  // Nothing creates "gone": the write must fail and not make the missing directory, which the
  // empty listing confirms.
  const std::string path = tmp / "gone/playlist.json";
  Status s = writePlaylist(path, "{}");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(testing::listNames(tmp.path()), "");
}

TEST(WritePlaylist, DirectoryInTheWayIsLeftAsItWas) {
  TempDir tmp;
  const std::string path = tmp / "playlist.json";
  // Writing a file below path makes playlist.json itself a directory, and one that is not empty.
  testing::writeFile(path + "/inside", "keep");
  Status s = writePlaylist(path, "{}");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + path + ": is a directory");
  EXPECT_EQ(testing::readFile(path + "/inside"), "keep");
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
}

// As root these run as user nobody (see inUnprivilegedChild), whom modes bind.
TEST(WritePlaylist, ReadOnlyFileIsLeftAsItWas) {
  TempDir tmp;
  // Anyone may create and rename files in this directory, so a refusal can come only from the
  // file's own mode 0444. A rename needs no write permission on the file it replaces, so the mode
  // has to be respected separately.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string path = tmp / "playlist.json";
  testing::writeFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // The result travels back as text because an assertion that failed inside the child would not be
  // recorded in this process.
  std::string msg = testing::inUnprivilegedChild([&] {
    Status s = writePlaylist(path, "{}");
    return s.ok() ? std::string("ok") : s.error().message();
  });
  EXPECT_EQ(msg, "open " + path + ": permission denied");
  EXPECT_EQ(testing::readFile(path), "old");
  EXPECT_EQ(testing::fileMode(path), 0444u);
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
}

TEST(WritePlaylist, ClosedDirectoryWithWritableFileIsRewrittenInPlace) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string dir = tmp / "closed";
  const std::string path = dir + "/playlist.json";
  testing::writeFile(path, "old and longer");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // 0555 forbids new names in the directory, so no temporary file can be made beside the playlist,
  // while 0666 still lets the file itself be opened for writing. The old text is longer than "{}",
  // so the rewrite must also cut the file short.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  auto write = [&] {
    return testing::inUnprivilegedChild([&] {
      Status s = writePlaylist(path, "{}");
      return s.ok() ? std::string("ok") : s.error().message();
    });
  };
  EXPECT_EQ(write(), "ok");
  EXPECT_EQ(testing::readFile(path), "{}");
  EXPECT_EQ(testing::listNames(dir), "playlist.json\n");
  // Without a playlist to rewrite, the closed directory makes the write fail.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Removing a name needs write permission on the directory, hence 0755 before this and 0555 again
  // after it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  EXPECT_EQ(write(), "open " + path + ": permission denied");
  EXPECT_EQ(testing::listNames(dir), "");
  ::chmod(dir.c_str(), 0755);
}

TEST(WritePlaylist, LinkIsReplacedNotWrittenThrough) {
  TempDir tmp;
  const std::string path = tmp / "playlist.json";
  testing::writeFile(tmp / "elsewhere.txt", "outside");
  ASSERT_EQ(::symlink((tmp / "elsewhere.txt").c_str(), path.c_str()), 0);
  Status s = writePlaylist(path, "{}");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(testing::readFile(tmp / "elsewhere.txt"), "outside");
  struct stat st;
  // lstat looks at the name itself; stat would follow a surviving link and report a regular file
  // either way.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::readFile(path), "{}");
}

// A write that fails part-way (the file size limit binds root as well) keeps the old
// document and leaves no temporary file.
TEST(WritePlaylist, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string path = tmp / "playlist.json";
  testing::writeFile(path, "old");
  // Directory and file are both open to the child, which leaves the size limit as the only cause
  // of failure.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The limit binds only the child that sets it.
  std::string msg = testing::inUnprivilegedChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit returns an error instead of killing the
    // child. Of the 4096 bytes below only 1024 fit, so the failure comes after part of the text is
    // written.
    struct rlimit lim = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status s = writePlaylist(path, std::string(4096, 'n'));
    return s.ok() ? std::string("ok") : s.error().message();
  });
  // The message names the playlist's own path, whichever file the failing write went to.
  EXPECT_EQ(msg, "write " + path + ": file too large");
  EXPECT_EQ(testing::readFile(path), "old");
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
}

}  // namespace
}  // namespace qk
