// Windows path rules: "/" and "\" both separate, paths are written with "\",
// and a drive or share name is kept apart; absolute forms are kept (and cleaned)
// rather than taken from the working directory, as -dir C:\Videos needs.
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/working_dir.h"

namespace qk {
namespace {

TEST(PathWindows, AbsoluteFormsAreNotJoinedToTheWorkingDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Videos", "C:\\Videos"},
      {"c:/a/../b", "c:\\b"},
      {"C:\\Videos\\..\\..\\x\\.\\y\\", "C:\\x\\y"},
      {"Z:\\", "Z:\\"},
      {"Z:/", "Z:\\"},
      {"\\\\server\\share\\dir", "\\\\server\\share\\dir"},
      {"//server/share/a/../b", "\\\\server\\share\\b"},
  };
  for (auto [in, want] : cases) {
    EXPECT_TRUE(isAbsolutePath(in)) << in;
    Result<std::string> got = absolutePath(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(PathWindows, RelativeFormsAreTakenFromTheWorkingDirectory) {
  Result<std::string> cwd = workingDir();
  ASSERT_TRUE(cwd.ok());
  // By the system's full-path rules: a rooted path is on the working directory's
  // drive, "C:x" is in drive C's current folder, a last element's trailing dots
  // and spaces go.
  const std::string drive = cwd->substr(0, 2);
  const std::pair<std::string, std::string> cases[] = {
      {"\\dir", drive + "\\dir"}, {"/p/q/..", drive + "\\p"},      {"/p//q//", drive + "\\p\\q"},
      {"/", drive + "\\"},        {drive + "sub", *cwd + "\\sub"}, {drive, *cwd},
      {"sub.", *cwd + "\\sub"},   {"sub. .", *cwd + "\\sub"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> got = absolutePath(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // "C:x" names x in drive C's own current folder: not absolute either.
  for (const char* in : {"x", "C:x", "1:\\x", ""}) EXPECT_FALSE(isAbsolutePath(in)) << in;
  Result<std::string> got = absolutePath("sub");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, *cwd + "\\sub");
}

TEST(PathWindows, BaseDirJoinRel) {
  const std::pair<const char*, const char*> bases[] = {
      {"C:\\Videos\\", "Videos"}, {"C:\\", "\\"}, {"C:/a/b", "b"}, {"\\\\srv\\share", "."},
      {"\\\\srv\\share\\", "\\"}, {"", "."},
  };
  for (auto [in, want] : bases) EXPECT_EQ(baseName(in), want) << in;
  const std::pair<const char*, const char*> dirs[] = {
      {"C:\\Videos\\a.mp4", "C:\\Videos"},           {"C:\\a.mp4", "C:\\"}, {"C:/x/y", "C:\\x"},
      {"\\\\srv\\share\\a.mp4", "\\\\srv\\share\\"}, {"a.mp4", "."},
  };
  for (auto [in, want] : dirs) EXPECT_EQ(dirName(in), want) << in;
  EXPECT_EQ(joinPath("C:\\srv", "x/../y"), "C:\\srv\\y");
  EXPECT_EQ(joinPath("C:\\", "Season 1\\Disc A"), "C:\\Season 1\\Disc A");
  EXPECT_EQ(*relativePath("C:\\srv", "C:\\srv\\a\\b"), "a\\b");
  EXPECT_EQ(*relativePath("C:\\", "C:\\a"), "a");
  EXPECT_EQ(*relativePath("C:\\srv", "C:/srv/a/b"), "a/b");  // either separator
  EXPECT_FALSE(relativePath("C:\\srv", "C:\\srvx\\a").ok());
  // A request path keeps "/" whatever the system.
  EXPECT_EQ(cleanPath("/a\\b/../c"), "/c");
}

}  // namespace
}  // namespace qk
