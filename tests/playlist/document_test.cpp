/*
 * Compares the encoder's text with literals, so key order, indentation and line ends are all fixed
 * here. The first test scans a real temporary tree and masks the random identifier digits before
 * comparing. The next two fill a plPlaylist by hand to reach shapes such as null groups, empty
 * lists and several elements in a row. The last one feeds single strings straight to
 * appendJSONString.
 */
#include "playlist/document.h"

#include <gtest/gtest.h>

#include <regex>

#include "fixture.h"
#include "playlist/scan.h"

namespace qk {
namespace {

using testing::TempDir;

// The random digits of group and item identifiers, replaced by "RRR".
std::string maskIDs(const std::string& doc) {
  // The opening quote ties the match to the start of a JSON string, and $1 puts back all but the
  // three random digits: "44731f5f_512_001" becomes "44731f5f_RRR_001", so the digest and the
  // item's position are still compared.
  static const std::regex randomPart("(\"(g_)?[0-9a-f]{8}_)[1-9][0-9]{2}");
  return std::regex_replace(doc, randomPart, "$1RRR");
}

TEST(Encode, GoldenDocument) {
  TempDir tmp;
  testing::writeFile(tmp / "Library/Trips/beach day.mp4");
  testing::writeFile(tmp / "Library/Trips/beach day.srt");
  testing::writeFile(tmp / "Library/Trips/beach day-poster.jpg");
  // The root's own name appears in no URL: the file Library/Trips/beach day.mp4 is served as
  // /Trips/beach%20day.mp4, while the item's name keeps its plain space.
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
  // The text ends at the closing brace with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Groups is an optional list: unset it is written as null, engaged but empty as []. The "\n}" in
// the second search also requires groups to be the last key.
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

// Two elements at each level show a comma after the first and none after the last. Empty lists
// stay on one line as [], even for the items of g2.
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
  // Only the tail of the document is compared. Without this check a shorter text would make the
  // unsigned subtraction wrap, and substr would throw instead of the test failing cleanly.
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want);
}

TEST(Encode, StringEscapes) {
  struct Case {
    // These are std::string and not char pointers so that the row with an explicit length of 4
    // keeps its leading NUL byte. Some inputs are split into two literals because a hex escape
    // takes in every hex digit after it: "\xFFb" would be read as one number.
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
    // appendJSONString adds to what is already there, so each row needs its own empty string.
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace qk
