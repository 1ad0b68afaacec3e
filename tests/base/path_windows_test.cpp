// Windows forms of an absolute path: kept (and cleaned) rather than taken from
// the working directory, as -dir C:\Videos needs.
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/working_dir.h"

namespace qk {
namespace {

TEST(PathWindows, AbsoluteFormsAreNotJoinedToTheWorkingDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Videos", "C:\\Videos"},
      {"c:/a/../b", "c:/b"},
      {"Z:\\", "Z:\\"},
      {"\\\\server\\share\\dir", "\\\\server\\share\\dir"},
      {"\\dir", "\\dir"},
      {"/p/q/..", "/p"},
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
  // "C:x" names x in drive C's own current folder: not absolute either.
  for (const char* in : {"x", "C:x", "1:\\x", ""}) EXPECT_FALSE(isAbsolutePath(in)) << in;
  Result<std::string> got = absolutePath("sub");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, *cwd + "/sub");
}

}  // namespace
}  // namespace qk
