// Which request paths can name a file at all: on Windows a name with a colon (a
// drive or a stream), a backslash or a device name is refused before anything is
// opened, and a name that is not UTF-8 names nothing; elsewhere those are names
// like any other.
#include "files/static_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "fixture.h"
#include "wine.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qk::http {
namespace {

constexpr bool kWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

class StaticFileNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = cleanPath(tmp_.path());
    for (const char* name : {"a.txt", "dir/b.txt", "console.txt", "COM0.txt", "CONSOLE", "nul-x"})
      testing::writeFile(tmp_ / name, "x");
    if (!kWindows) {
      // Names only other systems allow.
      for (const char* name : {"a:b.txt", "back\\slash.txt", "C:", "dir\\b.txt"})
        testing::writeFile(tmp_ / name, "x");
    }
  }

  int status(const std::string& path) {
    FileServer server(root_);
    Request req;
    req.method = "GET";
    req.path = path;
    Response w;
    server.handle(w, req);
    return w.status();
  }

  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(StaticFileNamesTest, RefusedNamesAndTheirNeighbours) {
  struct Case {
    const char* path;
    int posix;
    int windows;
  };
  const std::vector<Case> cases = {
      {"/a.txt", 200, 200},
      {"/dir/b.txt", 200, 200},
      // Device names, in any case, with an extension or trailing spaces, at any depth.
      {"/CON", 404, 404},
      {"/con.txt", 404, 404},
      {"/Nul", 404, 404},
      {"/nul .txt", 404, 404},
      {"/aux.mp4", 404, 404},
      {"/PRN", 404, 404},
      {"/COM1", 404, 404},
      {"/lpt9.ts", 404, 404},
      {"/CONIN$", 404, 404},
      {"/conout$.txt", 404, 404},
      {"/dir/NUL", 404, 404},
      {"/NUL/a.txt", 404, 404},
      // Names that only start like one.
      {"/console.txt", 200, 200},
      {"/CONSOLE", 200, 200},
      {"/COM0.txt", 200, 200},
      {"/nul-x", 200, 200},
      // A colon (drive, alternate data stream), a backslash.
      {"/a:b.txt", 200, 404},
      {"/a.txt::$DATA", 404, 404},
      {"/a.txt:zone", 404, 404},
      {"/C:", 200, 404},
      {"/C:/Windows/win.ini", 404, 404},
      {"/back\\slash.txt", 200, 404},
      {"/dir\\b.txt", 200, 404},
      {"/\\a.txt", 404, 404},
      // Not UTF-8.
      {"/\xFF.txt", 404, 404},
  };
  for (const Case& c : cases) EXPECT_EQ(status(c.path), kWindows ? c.windows : c.posix) << c.path;
}

#ifdef _WIN32
// A name that has no UTF-8 form (an unpaired surrogate) cannot be asked for, and
// bytes that are not UTF-8 never stand for another name (such as the replacement
// character a lenient conversion would put in their place).
TEST_F(StaticFileNamesTest, NamesWithoutAUtf8FormAreNeverServed) {
  const std::wstring dir = std::filesystem::path(tmp_.path()).wstring();
  auto create = [&](const wchar_t* name) {
    HANDLE h = CreateFileW((dir + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return h != INVALID_HANDLE_VALUE;
  };
  ASSERT_TRUE(create(L"\\\xFFFDy.txt")) << GetLastError();
  const bool surrogate = create(L"\\\xD800x.txt");
  if (!surrogate && !testing::underWine()) FAIL() << GetLastError();
  EXPECT_EQ(status("/\xEF\xBF\xBDy.txt"), 200);  // the replacement character itself
  EXPECT_EQ(status("/\xFFy.txt"), 404);
  EXPECT_EQ(status("/\xED\xA0\x80x.txt"), 404);  // the surrogate encoded anyway
  // The listing leaves it out and shows the rest.
  FileServer server(root_);
  Request req;
  req.method = "GET";
  req.path = "/";
  Response w;
  server.handle(w, req);
  ASSERT_EQ(w.status(), 200);
  std::string listing;
  for (const Body::Piece& p : w.body().pieces()) listing += p.bytes;
  EXPECT_NE(listing.find("a.txt"), std::string::npos);
  EXPECT_NE(listing.find("\xEF\xBF\xBDy.txt"), std::string::npos);
  EXPECT_EQ(listing.find("x.txt"), std::string::npos);
  if (!surrogate)
    GTEST_SKIP() << "Wine 8: a file name with an unpaired surrogate cannot be made (its Unix "
                    "names are UTF-8)";
}
#endif

}  // namespace
}  // namespace qk::http
