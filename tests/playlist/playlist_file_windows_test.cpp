// Writing playlist.json on Windows: replaced whole, also while a client holds the old
// document open, never written over under a reader, and no temporary file is left
// behind.
#include "playlist/playlist_file.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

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

// A reader that holds the old document while it is replaced reads it whole: the
// replace goes past it (POSIX rename semantics) or waits until it is done (where
// a file that anyone holds can't be replaced: Wine, FAT drives, older Windows),
// and the file is never written over under it.
TEST(WritePlaylistWindows, AReaderKeepsItsDocumentWhole) {
  struct Case {
    const char* name;
    DWORD share;
  };
  const Case cases[] = {
      {"read, write and delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {"read and write sharing", FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "playlist.json";
    ASSERT_TRUE(writePlaylist(path, "old document").ok());
    HANDLE reader = openForReading(path, c.share);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::string seen;
    std::thread slowReader([&] {
      Sleep(300);
      seen = readHandle(reader);
      CloseHandle(reader);
    });
    Status s = writePlaylist(path, "new document");
    slowReader.join();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    EXPECT_EQ(seen, "old document");
    EXPECT_EQ(testing::readFile(path), "new document");
    EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
  }
}

// A reader that does not let the file go within the wait keeps the old document,
// and the write fails (the watcher tries again at the next change).
TEST(WritePlaylistWindows, AReaderThatStaysKeepsTheOldDocument) {
  TempDir tmp;
  const std::string path = tmp / "playlist.json";
  ASSERT_TRUE(writePlaylist(path, "old document").ok());
  HANDLE reader = openForReading(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  Status s = writePlaylist(path, "new document");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "rename " + path + ": permission denied");
  EXPECT_EQ(readHandle(reader), "old document");
  CloseHandle(reader);
  EXPECT_EQ(testing::readFile(path), "old document");
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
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
