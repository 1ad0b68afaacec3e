#include "playlist/media.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/working_dir.h"

namespace qk {
namespace {

TEST(MediaTables, Lookups) {
  struct Case {
    const char* name;
    const char* type;  // nullptr: not media
  } cases[] = {
      {"Trailer.WEBM", "mp4"},      // upper case extension is looked up in lower case
      {"index.M3U8", "hls"},        //
      {"manifest.mpd", "dash"},     //
      {"clip.flv", "flv"},          //
      {"song.mp3", "mp4"},          // audio plays as mp4 too
      {"a.b.MkV", "mp4"},           // only the last dot counts
      {"notes.txt", nullptr},       //
      {"poster.jpg", nullptr},      //
      {"README", nullptr},          // no extension
      {"movie.mp4.part", nullptr},  // extension .part
      {"name.", nullptr},           // extension "." is in no table
      {"x.m\xE2\x84\xAAv", "mp4"},  // KELVIN SIGN lower-cases to "k": ".mkv"
  };
  for (const auto& c : cases) {
    auto t = mediaTypeOf(lowerExt(c.name));
    if (c.type == nullptr) {
      EXPECT_FALSE(t) << c.name;
    } else {
      ASSERT_TRUE(t) << c.name;
      EXPECT_EQ(*t, c.type) << c.name;
    }
  }
  EXPECT_EQ(mediaTypeByExt.size(), 13u);
  for (auto e : {".srt", ".vtt", ".ass", ".ssa"}) EXPECT_TRUE(isSubtitleExt(e)) << e;
  EXPECT_FALSE(isSubtitleExt(".SRT"));  // lookups take the lower-cased extension
  EXPECT_FALSE(isSubtitleExt(".txt"));
  for (auto e : audioExts) {
    EXPECT_TRUE(isAudioExt(e));
    EXPECT_TRUE(mediaTypeOf(e)) << e << " is a media extension as well";
  }
  EXPECT_FALSE(isAudioExt(".wav"));
}

TEST(MediaNames, ExtensionAndStem) {
  struct Case {
    std::string_view name, ext, stem;
  } cases[] = {
      {"Clip.MP4", ".MP4", "Clip"},
      {"show.tar.gz", ".gz", "show.tar"},
      {"movie.mp4.part", ".part", "movie.mp4"},
      {"README", "", "README"},
      {"name.", ".", "name"},
      {"Movie.Part1.mkv", ".mkv", "Movie.Part1"},
      {".hidden", ".hidden", ""},
      {"dir.x/file", "", "dir.x/file"},  // the scan stops at a "/"
      {"a\\b.mp4", ".mp4", "a\\b"},      // a backslash is an ordinary character here
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileExtension(c.name), c.ext) << c.name;
    EXPECT_EQ(fileStem(c.name), c.stem) << c.name;
  }
}

TEST(MediaNames, LowerText) {
  EXPECT_EQ(lowerText("ABC.Mp4"), "abc.mp4");
  EXPECT_EQ(lowerText("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
  EXPECT_EQ(lowerText("\xCE\xA3"), "\xCF\x83");                    // simple mapping: Σ -> σ
  EXPECT_EQ(lowerText("\xC4\xB0"), "i");  // İ: simple mapping, no combining dot
  // Bytes that are not UTF-8 stay as they are, around them letters are lowered.
  EXPECT_EQ(lowerText("A\xFF"
                      "B\xC3"),
            "a\xFF"
            "b\xC3");
  EXPECT_EQ(lowerText("\xED\xA0\x80X"), "\xED\xA0\x80x");  // an encoded surrogate is invalid
}

TEST(SafeID, StructureAndDigestPrefix) {
  const std::regex shape("^[0-9a-f]{8}_[1-9][0-9]{2}$");
  struct Case {
    std::string_view text, prefix;
  } cases[] = {
      {"", "d41d8cd9"},
      {"abc", "90015098"},
      {"Trips", "44731f5f"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      std::string id = plSafeID(c.text);
      ASSERT_EQ(id.size(), 12u);
      EXPECT_TRUE(std::regex_match(id, shape)) << id;
      EXPECT_EQ(id.substr(0, 9), std::string(c.prefix) + "_");
    }
  }
}

TEST(SafeID, RandomPartVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(plSafeID("x").substr(9));
  // 200 draws from 900 values: a generator stuck on few values would show here.
  EXPECT_GT(seen.size(), 100u);
}

TEST(SafeID, InjectedSourceAndRejection) {
  // The source's words map to 100 + word % 900 once accepted.
  std::vector<uint64_t> words = {900, 899, 900 + 5};
  size_t i = 0;
  RandomWords source = [&] { return words[i++]; };
  EXPECT_EQ(plSafeID("abc", source), "90015098_100");
  EXPECT_EQ(plSafeID("abc", source), "90015098_999");
  EXPECT_EQ(plSafeID("abc", source), "90015098_105");

  // 2^64 mod 900 = 16: the words 0..15 would make 100..115 likelier, so they are
  // drawn again.
  const uint64_t surplus = (0 - uint64_t{900}) % 900;
  ASSERT_EQ(surplus, 16u);
  words = {0, 15, 16};
  i = 0;
  EXPECT_EQ(uniformBelow(900, source), 16u);
  EXPECT_EQ(i, 3u);
  words = {UINT64_MAX};
  i = 0;
  EXPECT_EQ(uniformBelow(900, source), UINT64_MAX % 900);

  // A source that only gives rejected words still ends.
  RandomWords stuck = [] { return uint64_t{1}; };
  EXPECT_LT(uniformBelow(900, stuck), 900u);
}

// From a seeded generator, so the counts are the same on every run.
TEST(SafeID, UniformOverRange) {
  std::mt19937_64 gen(20240601);
  const RandomWords seeded = [&gen] { return gen(); };
  std::map<int, int> counts;
  const int draws = 90000;
  for (int k = 0; k < draws; ++k) counts[std::stoi(plSafeID("u", seeded).substr(9))]++;
  ASSERT_EQ(counts.size(), 900u);
  EXPECT_EQ(counts.begin()->first, 100);
  EXPECT_EQ(counts.rbegin()->first, 999);
  // Expected 100 per value; a value drawn under 40 or over 180 times is out by > 6 sigma.
  for (auto [value, n] : counts) {
    EXPECT_GT(n, 40) << value;
    EXPECT_LT(n, 180) << value;
  }
}

TEST(SafeID, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> last(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) last[t] = plSafeID("t");
    });
  for (auto& t : threads) t.join();
  for (const auto& id : last) EXPECT_EQ(id.substr(0, 9), plSafeID("t").substr(0, 9));
}

TEST(URL, Cases) {
  const std::string B = "http://192.168.1.20:8000";
  struct Case {
    std::string base, rel, name, want;
  } cases[] = {
      {B + "//", ".", "My Clip.mp4", B + "/My%20Clip.mp4"},  // trailing "/" removed
      {B, "", "My Clip.mp4", B + "/My%20Clip.mp4"},          // "" is the root as well
      {B, "Season 1/Disc A", "ep 01.srt", B + "/Season%201/Disc%20A/ep%2001.srt"},
      {B, "music", "Rock&Roll+1.mp3", B + "/music/Rock&Roll+1.mp3"},  // "&", "+" as they are
      {B, "a//b", "c.mp4", B + "/a//b/c.mp4"},                        // rel otherwise unchanged
      {B, "Été", "Ça+ça.mp4", B + "/Été/Ça+ça.mp4"},  // letters outside ASCII as they are
      // Characters that would end or alter the path are escaped, so the URL still
      // reaches the file.
      {B, "music", "Rock #1.mp3", B + "/music/Rock%20%231.mp3"},
      {B, "q?", "100%.mp4", B + "/q%3F/100%25.mp4"},
      // The system's separator joins folders; elsewhere a backslash is part of a name.
      {B, "a\\b", "c.mp4", B + (pathSeparator() == '\\' ? "/a/b/c.mp4" : "/a%5Cb/c.mp4")},
      {B, "Season 1\\Disc A", "ep 01.srt",
       B + (pathSeparator() == '\\' ? "/Season%201/Disc%20A/ep%2001.srt"
                                    : "/Season%201%5CDisc%20A/ep%2001.srt")},
      {B, "", "tab\there\n.mp4", B + "/tab%09here%0A.mp4"},
      {B, "", "caf\xE9.mp4", B + "/caf%E9.mp4"},  // not UTF-8: escaped, not replaced
  };
  for (const auto& c : cases) EXPECT_EQ(plURL(c.base, c.rel, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace qk
