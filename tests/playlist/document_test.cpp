#include "playlist/document.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <regex>

#include "fixture.h"
#include "playlist/scan.h"

namespace qk {
namespace {

using testing::TempDir;

// The random digits of group and item identifiers, replaced by "RRR".
std::string maskIDs(const std::string& doc) {
  static const std::regex randomPart("(\"(g_)?[0-9a-f]{8}_)[1-9][0-9]{2}");
  return std::regex_replace(doc, randomPart, "$1RRR");
}

TEST(Encode, GoldenDocument) {
  TempDir tmp;
  testing::writeFile(tmp / "Library/Trips/beach day.mp4");
  testing::writeFile(tmp / "Library/Trips/beach day.srt");
  testing::writeFile(tmp / "Library/Trips/beach day-poster.jpg");
  plPlaylist doc = plScan(tmp / "Library", "http://192.168.1.20:8000", "Library");
  const std::string want = R"({
  "qkp_protocol": "QKMAP/1.0",
  "qkp_type": "playlist",
  "qkp_version": "1.0",
  "id": "",
  "title": "Library",
  "autoPlayNext": true,
  "player_min_version": "",
  "groups": [
    {
      "id": "g_44731f5f_RRR",
      "name": "Trips",
      "expanded": true,
      "items": [
        {
          "id": "44731f5f_RRR_001",
          "name": "beach day",
          "url": "http://192.168.1.20:8000/Trips/beach%20day.mp4",
          "type": "mp4",
          "isLive": false,
          "poster": "http://192.168.1.20:8000/Trips/beach%20day-poster.jpg",
          "subtitle": [
            "http://192.168.1.20:8000/Trips/beach%20day.srt"
          ],
          "audioTracks": [],
          "chapter": "",
          "annotation": "",
          "thumbnail": "",
          "watermark": ""
        }
      ]
    }
  ]
})";
  std::string text = encodePlaylist(doc);
  EXPECT_EQ(maskIDs(text), want);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Encode, NoGroupsIsNull) {
  plPlaylist doc;
  doc.Title = "Empty";
  EXPECT_EQ(encodePlaylist(doc), R"({
  "qkp_protocol": "QKMAP/1.0",
  "qkp_type": "playlist",
  "qkp_version": "1.0",
  "id": "",
  "title": "Empty",
  "autoPlayNext": true,
  "player_min_version": "",
  "groups": null
})");
  doc.Groups.emplace();  // present but empty: never made by the scan, written as a list
  EXPECT_NE(encodePlaylist(doc).find("\"groups\": []\n}"), std::string::npos);
}

TEST(Encode, SeveralGroupsAndItems) {
  plPlaylist doc;
  plItem a;
  a.ID = "i1";
  a.Subtitle = {"s1", "s2"};
  a.Audio = {"a1"};
  plItem b;
  b.ID = "i2";
  b.IsLive = true;
  doc.Groups.emplace();
  doc.Groups->push_back(plGroup{"g1", "One", true, {a, b}});
  doc.Groups->push_back(plGroup{"g2", "Two", false, {}});
  std::string text = encodePlaylist(doc);
  const std::string want = R"(  "groups": [
    {
      "id": "g1",
      "name": "One",
      "expanded": true,
      "items": [
        {
          "id": "i1",
          "name": "",
          "url": "",
          "type": "",
          "isLive": false,
          "poster": "",
          "subtitle": [
            "s1",
            "s2"
          ],
          "audioTracks": [
            "a1"
          ],
          "chapter": "",
          "annotation": "",
          "thumbnail": "",
          "watermark": ""
        },
        {
          "id": "i2",
          "name": "",
          "url": "",
          "type": "",
          "isLive": true,
          "poster": "",
          "subtitle": [],
          "audioTracks": [],
          "chapter": "",
          "annotation": "",
          "thumbnail": "",
          "watermark": ""
        }
      ]
    },
    {
      "id": "g2",
      "name": "Two",
      "expanded": false,
      "items": []
    }
  ]
})";
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want);
}

TEST(Encode, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Tom & Jerry <live>", R"("Tom \u0026 Jerry \u003clive\u003e")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},  // lower-case hex
      {"a/b\x7f", "\"a/b\x7f\""},                      // "/" and DEL unchanged
      {"Café Ünïcødé 日本", "\"Café Ünïcødé 日本\""},  // non-ASCII as UTF-8
      {"\xF0\x9F\x8E\xAC", "\"\xF0\x9F\x8E\xAC\""},    // 4-byte sequence kept
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is not escaped
      // Each byte outside a valid sequence becomes one \ufffd.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},                                 // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// --- writing the file ---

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
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  Status s = writePlaylist(path, "{}");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(testing::readFile(path), "{}");  // nothing of the longer old text remains
  EXPECT_EQ(testing::fileMode(path), 0600u);
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
}

TEST(WritePlaylist, DirectoryGoneFailsAtOpen) {
  TempDir tmp;
  const std::string path = tmp / "gone/playlist.json";
  Status s = writePlaylist(path, "{}");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(testing::listNames(tmp.path()), "");
}

TEST(WritePlaylist, DirectoryInTheWayIsLeftAsItWas) {
  TempDir tmp;
  const std::string path = tmp / "playlist.json";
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
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string path = tmp / "playlist.json";
  testing::writeFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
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
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The limit binds only the child that sets it.
  std::string msg = testing::inUnprivilegedChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status s = writePlaylist(path, std::string(4096, 'n'));
    return s.ok() ? std::string("ok") : s.error().message();
  });
  EXPECT_EQ(msg, "write " + path + ": file too large");
  EXPECT_EQ(testing::readFile(path), "old");
  EXPECT_EQ(testing::listNames(tmp.path()), "playlist.json\n");
}

}  // namespace
}  // namespace qk
