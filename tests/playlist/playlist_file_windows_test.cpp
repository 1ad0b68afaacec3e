// Writing playlist.json on Windows: replaced whole, also while a client holds the old
// document open, and no temporary file is left behind.
#include "playlist/playlist_file.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "base/windows_text.h"
#include "fixture.h"
#include "wine.h"

namespace qk {
namespace {

using testing::TempDir;

// Opens the file for reading as a file server does: others may read, write and delete.
HANDLE openForReading(const std::string& path, DWORD share) {
  return CreateFileW(win::toWide(path).value().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string readHandle(HANDLE h) {
  char buf[256];
  DWORD got = 0;
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) return "read failed";
  return std::string(buf, got);
}

TEST(WritePlaylistWindows, NewAndReplaced) {
  TempDir tmp;
  const std::string path = tmp / "playlist.json";
  ASSERT_TRUE(writePlaylist(path, "first and longer").ok());
  ASSERT_TRUE(writePlaylist(path, "second").ok());
  EXPECT_EQ(testing::readFile(path), "second");
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
}

// A reader that shares everything keeps reading the old document; the next reader
// gets the new one. A reader that shares only reading blocks the replace, and the
// document is then written in place, which such a reader also allows if it shares
// writing: either way the write must not fail.
TEST(WritePlaylistWindows, ReplacedWhileOpen) {
  struct Case {
    const char* name;
    DWORD share;
    bool oldStaysVisible;
  };
  const Case cases[] = {
      {"read, write and delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       true},
      {"read and write sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "playlist.json";
    ASSERT_TRUE(writePlaylist(path, "old document").ok());
    HANDLE reader = openForReading(path, c.share);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    Status s = writePlaylist(path, "new document");
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    // A rename over a file a reader holds needs POSIX rename semantics.
    const bool atomic = c.oldStaysVisible && !testing::underWine();
    EXPECT_EQ(readHandle(reader), atomic ? "old document" : "new document");
    CloseHandle(reader);
    EXPECT_EQ(testing::readFile(path), "new document");
    EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
  }
  if (testing::underWine())
    GTEST_SKIP() << "Wine 8: no file can be renamed over one that a reader holds open, even "
                    "with delete sharing (no POSIX rename semantics), so the document was "
                    "written over the old one in place";
}

TEST(WritePlaylistWindows, DirectoryInTheWayIsAnError) {
  TempDir tmp;
  const std::string path = tmp / "playlist.json";
  testing::makeDirs(path);
  Status s = writePlaylist(path, "{}");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("open " + path + ": ", 0), 0u) << s.error().message();
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
}

}  // namespace
}  // namespace qk
