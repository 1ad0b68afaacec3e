#include "files/content_type.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/text.h"

namespace qk::http {
namespace {

std::string typeOf(const ContentTypeTable& t, std::string_view ext) {
  const std::string* type = t.lookup(ext);
  return type ? *type : "(none)";
}

TEST(ContentType, BuiltInTable) {
  const ContentTypeTable t = ContentTypeTable::build({});
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(typeOf(t, ".html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".vtt"), "text/vtt; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".webm"), "audio/webm");  // audio, not video
  EXPECT_EQ(typeOf(t, ".mp4"), "video/mp4");
  EXPECT_EQ(typeOf(t, ".pjpeg"), "image/jpeg");
  EXPECT_EQ(typeOf(t, ".pptx"),
            "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  // Media of playlists that only the system table or sniffing can type.
  for (const char* ext : {".m3u8", ".mpd", ".ts", ".m4s", ".mkv", ".srt", ".ass", ""})
    EXPECT_EQ(t.lookup(ext), nullptr) << ext;
}

TEST(ContentType, LooksUpAsSpelledThenLowerCase) {
  ContentTypeTable t = ContentTypeTable::build({{".Foo", "application/x-exact"}});
  EXPECT_EQ(typeOf(t, ".Foo"), "application/x-exact");
  EXPECT_EQ(typeOf(t, ".FOO"), "(none)");  // lower-cases to .foo, not .Foo
  EXPECT_EQ(typeOf(t, ".MP4"), "video/mp4");
  EXPECT_EQ(typeOf(t, ".Json"), "application/json");
  // Non-ASCII names go through full Unicode lower-casing: the Kelvin sign is "k".
  EXPECT_EQ(typeOf(t, ".AP\u212A"), "application/vnd.android.package-archive");
  // Full lower-casing of capital I with dot above keeps the dot, so this is no .ics.
  EXPECT_EQ(typeOf(t, ".\u0130CS"), "(none)");
}

TEST(ContentType, LowerName) {
  EXPECT_EQ(lowerName(".MP4"), ".mp4");
  EXPECT_EQ(lowerName("\u00C9T\u00C9.TXT"), "\u00E9t\u00E9.txt");
  EXPECT_EQ(lowerName("\u0130"), "i\u0307");
  EXPECT_EQ(lowerName("\u03A3\u0391\u03A3"), "\u03C3\u03B1\u03C2");  // final sigma
  EXPECT_EQ(lowerName("\u00DF"), "\u00DF");  // lower case already; no folding to "ss"
  // Bytes that are not UTF-8 pass through; ASCII around them is still folded.
  EXPECT_EQ(lowerName("A\xFF\xC3Z"), "a\xFF\xC3z");
}

TEST(ContentType, FileExtension) {
  EXPECT_EQ(fileExtension("/a/b.MP4"), ".MP4");
  EXPECT_EQ(fileExtension("/a.b/c"), "");
  EXPECT_EQ(fileExtension("/a/.hidden"), ".hidden");
  EXPECT_EQ(fileExtension("x.tar.gz"), ".gz");
  EXPECT_EQ(fileExtension("x."), ".");
}

TEST(ContentType, OverlayRules) {
  struct Case {
    const char* ext;
    const char* type;
    const char* want;  // nullptr: ignored
  };
  const Case cases[] = {
      {".mpd", "application/dash+xml", "application/dash+xml"},
      {".m3u8", "application/vnd.apple.mpegurl", "application/vnd.apple.mpegurl"},
      {".srt", "text/plain", "text/plain; charset=utf-8"},  // text gets a charset
      {".vtt", "TEXT/VTT", "text/vtt; charset=utf-8"},      // written out again
      {".x", "text/x; Format=flowed", "text/x; charset=utf-8; format=flowed"},
      {".q", "text/x; a=\"b c\"", "text/x; a=\"b c\"; charset=utf-8"},
      {".lat", "text/plain; charset=latin1", "text/plain; charset=latin1"},
      {".bin", "application/x-thing; v=1", "application/x-thing; v=1"},  // as written
      {".js", "text/plain", nullptr},
      {".js", "text/plain; charset=utf-8", nullptr},
      {".js", "application/javascript", "application/javascript"},
      {".ts", "text/vnd.trolltech.linguist", nullptr},
      {".ts", "video/mp2t", "video/mp2t"},
      {".ass", "audio/aac", nullptr},
      {".ass", "text/x-ssa", "text/x-ssa; charset=utf-8"},
      {".aac", "audio/aac", "audio/aac"},
      {".bad", "nonsense", nullptr},
      {".bad", "text/", nullptr},
      {".bad", "text/plain; charset", nullptr},
      {".bad", "text/plain; a=1; a=2", nullptr},
      {".bad", "te xt/plain", nullptr},
      {".", "text/plain", nullptr},
      {"x", "text/plain", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = overlayType(c.ext, c.type);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.ext << " " << c.type << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.ext << " " << c.type;
      EXPECT_EQ(*got, c.want) << c.ext << " " << c.type;
    }
  }
}

TEST(ContentType, OverlayFromMimeTypesFile) {
  const std::string path = ::testing::TempDir() + "qk_test_mime.types";
  {
    std::ofstream out(path, std::ios::binary);
    out << "# comment line\n"
           "video/webm\t\t\t\twebm\n"
           "text/vnd.trolltech.linguist ts\n"
           "audio/aac adts aac ass\n"
           "text/javascript es js mjs\n"
           "application/dash+xml mpd # trailing comment\r\n"
           "application/x-no-extensions\n"
           "\n"
           "text/plain txt srt\n";
  }
  const ContentTypeTable t = ContentTypeTable::build(readMimeTypesFile(path));
  std::remove(path.c_str());
  EXPECT_EQ(typeOf(t, ".webm"), "video/webm");  // replaces the built-in entry
  EXPECT_EQ(typeOf(t, ".ts"), "(none)");        // left to sniffing
  EXPECT_EQ(typeOf(t, ".ass"), "(none)");
  EXPECT_EQ(typeOf(t, ".aac"), "audio/aac");
  EXPECT_EQ(typeOf(t, ".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".es"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".mpd"), "application/dash+xml");
  EXPECT_EQ(typeOf(t, ".srt"), "text/plain; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".mp4"), "video/mp4");  // untouched built-in entry
  EXPECT_EQ(t.size(), 64u + 5u);              // .aac .adts .es .mpd .srt
}

TEST(ContentType, MissingMimeTypesFileAddsNothing) {
  EXPECT_TRUE(readMimeTypesFile("/nonexistent/mime.types").empty());
  EXPECT_EQ(ContentTypeTable::build(readMimeTypesFile("/nonexistent/mime.types")).size(), 64u);
}

TEST(ContentType, ProcessTableIsBuiltOnce) {
  const ContentTypeTable* first = &ContentTypeTable::process();
  EXPECT_EQ(first, &ContentTypeTable::process());
  EXPECT_GE(first->size(), 64u);
  // Whatever the system registers, these two never come from it.
  const std::string* ts = first->lookup(".ts");
  EXPECT_TRUE(ts == nullptr || *ts != "text/vnd.trolltech.linguist; charset=utf-8");
  const std::string* ass = first->lookup(".ass");
  EXPECT_TRUE(ass == nullptr || *ass != "audio/aac");

  // The process table answers repeated and alternating lookups as a table built
  // afresh from the same registrations does.
  const ContentTypeTable fresh = ContentTypeTable::build(systemTypeRegistrations());
  for (const char* ext : {".mp4", ".mp4", ".MP4", ".nope", ".nope", ".m3u8", ".mp4", ".Nope", ""}) {
    const std::string* got = first->lookup(ext);
    const std::string* want = fresh.lookup(ext);
    ASSERT_EQ(got == nullptr, want == nullptr) << ext;
    if (got != nullptr) {
      EXPECT_EQ(*got, *want) << ext;
    }
  }
}

}  // namespace
}  // namespace qk::http
