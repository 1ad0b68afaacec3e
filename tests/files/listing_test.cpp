/*
 * Pins down the HTML page that lists a directory, from the escaping of single names up to the
 * whole text. Link targets and visible text are escaped by separate functions, each tested alone
 * through a small wrapper that returns the appended string. The page tests then compare complete
 * output, so any change in markup, order or line breaks fails them. The last test covers reading
 * entries from a handle that is no directory.
 */
#include "files/listing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace qk::http {
namespace {

std::string href(std::string_view name) {
  std::string out;
  appendRelativeHref(out, name);
  return out;
}

std::string html(std::string_view text) {
  std::string out;
  appendHtmlEscaped(out, text);
  return out;
}

TEST(Listing, HrefEscaping) {
  struct Case {
    const char* name;
    const char* want;
  };
  // The row of punctuation gets no "./" although it holds a colon, because its "/" comes first.
  const Case cases[] = {
      {"a b.mp4", "a%20b.mp4"},
      {"x&y.txt", "x&y.txt"},  // "&" is left as is
      {"q?.txt", "q%3F.txt"},
      {"n#1", "n%231"},
      {"100%", "100%25"},
      {"\"'<>", "%22%27%3C%3E"},
      {"-_.~$&+,/:;=@", "-_.~$&+,/:;=@"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},  // each byte of a non-ASCII character
      {"tab\there", "tab%09here"},
      {"back\\slash", "back%5Cslash"},
      {"a:b", "./a:b"},  // would read as a URL scheme
      {"a:b/", "./a:b/"},
      {"ab/c:d", "ab/c:d"},  // the colon is after the first "/"
      {"mailto:x@y", "./mailto:x@y"},
  };
  for (const Case& c : cases) EXPECT_EQ(href(c.name), c.want) << c.name;
}

TEST(Listing, HtmlEscaping) {
  EXPECT_EQ(html("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(html("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(Listing, ExactPageInByteOrder) {
  // Given out of order on purpose: the space (0x20) puts "a b.mp4" before "a:b" (0x3A), and 0xC3
  // comes last.
  std::vector<DirEntry> entries = {
      {"x&y.txt", false}, {"sub", true},  {"a b.mp4", false}, {"\xC3\xA9.txt", false},
      {".hidden", false}, {"Zed", false}, {"a:b", true},      {"<i>", false},
  };
  const std::string want =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n"
      "<a href=\".hidden\">.hidden</a>\n"
      "<a href=\"%3Ci%3E\">&lt;i&gt;</a>\n"
      "<a href=\"Zed\">Zed</a>\n"
      "<a href=\"a%20b.mp4\">a b.mp4</a>\n"
      "<a href=\"./a:b/\">a:b/</a>\n"
      "<a href=\"sub/\">sub/</a>\n"
      "<a href=\"x&y.txt\">x&amp;y.txt</a>\n"
      "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>\n"
      "</pre>\n";
  EXPECT_EQ(renderListing(entries), want);
}

TEST(Listing, EmptyDirectory) {
  std::vector<DirEntry> none;
  EXPECT_EQ(renderListing(none),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "</pre>\n");
}

TEST(Listing, ReadDirectoryFailsOnAFile) {
  // A writable array, since mkstemp replaces the X's in place; the expected message uses the
  // resulting name.
  char path[] = "/tmp/qk_listing_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  FileHandle f(fd);
  Result<std::vector<DirEntry>> got = readDirectory(f, path);
  ::unlink(path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), std::string("readdir ") + path + ": not a directory");
}

}  // namespace
}  // namespace qk::http
