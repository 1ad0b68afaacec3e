/*
 * Builds groups from small folder trees and checks which files become items, which attach to an
 * item as companions and which are left out. Tests using groupOf write empty files into "F" of a
 * fresh temporary directory, let plBuildGroup list it, and compare fields with URLs from plURL.
 * The test of nested folders spells its URLs out instead, and the last test passes companions to
 * plBuildItem by hand without touching the file system.
 */
#include "playlist/group.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/path.h"
#include "fixture.h"
#include "playlist/media.h"

namespace qk {
namespace {

using testing::TempDir;

const std::string B = "http://h:1";

// The URL of a file of the folder "F" below the served directory.
std::string u(const std::string& name) { return plURL(B, "F", name); }

// Builds the group of a folder "F" holding the given files.
plGroup groupOf(const TempDir& tmp, const std::vector<std::string>& files) {
  // writeFile also creates "F" when the first file needs it. Entries a test has put there
  // beforehand stay and are listed too.
  for (const auto& f : files) testing::writeFile(tmp / ("F/" + f));
  return plBuildGroup(tmp.path(), joinPath(tmp.path(), "F"), "F", B);
}

// Gives the first item with that name, or null if there is none. The pointer leads into g.Items,
// so it holds only while the group lives and its items are not changed.
const plItem* itemNamed(const plGroup& g, const std::string& name) {
  for (const auto& it : g.Items)
    if (it.Name == name) return &it;
  return nullptr;
}

TEST(BuildGroup, ItemsInByteOrderWithPositions) {
  TempDir tmp;
  plGroup g = groupOf(tmp, {"b.mp4", "A.mp4", "a.mkv", "10.mp4", "9.mp4"});
  std::vector<std::string> names;
  for (const auto& it : g.Items) names.push_back(it.Name);
  // Bytes decide, not numbers or letters regardless of case: "10" precedes "9" because '1' < '9',
  // and "A" precedes "a".
  EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "A", "a", "b"}));
  ASSERT_EQ(g.Items.size(), 5u);
  // 14 is "g_" plus the 12 characters of a safe ID: eight hex digits, "_" and three random digits.
  EXPECT_EQ(g.ID.size(), 14u);
  EXPECT_EQ(g.ID.substr(0, 2), "g_");
  EXPECT_EQ(g.Name, "F");
  EXPECT_TRUE(g.Expanded);
  for (size_t i = 0; i < g.Items.size(); ++i) {
    const std::string& id = g.Items[i].ID;
    // Nine characters cover the digest and its "_"; offset 2 skips the group's "g_". The random
    // digits at 9 to 11 are left out, and the position starts at 12. The fixed "_00" fits
    // positions up to 9, enough for five items.
    EXPECT_EQ(id.substr(0, 9), g.ID.substr(2, 9)) << "same digest prefix as the group";
    EXPECT_EQ(id.substr(12), "_00" + std::to_string(i + 1));
  }
  EXPECT_EQ(g.Items[2].URL, u("A.mp4"));
  EXPECT_EQ(g.Items[2].Type, "mp4");
  EXPECT_FALSE(g.Items[2].IsLive);
}

TEST(BuildGroup, AllCompanionKinds) {
  TempDir tmp;
  plGroup g =
      groupOf(tmp, {"Movie.mp4", "Movie-annotation.xml", "Movie-chapter.txt", "Movie-poster.jpg",
                    "Movie.en.vtt", "Movie.srt", "Movie.watermark.png", "Movie_thumb.png"});
  ASSERT_EQ(g.Items.size(), 1u);
  const plItem& m = g.Items[0];
  // Subtitles collect in a list, in name order ("Movie.e" < "Movie.s"), where the poster and the
  // other kinds below hold a single URL.
  EXPECT_EQ(m.Subtitle, (std::vector<std::string>{u("Movie.en.vtt"), u("Movie.srt")}));
  EXPECT_EQ(m.Annot, u("Movie-annotation.xml"));
  EXPECT_EQ(m.Chapter, u("Movie-chapter.txt"));
  EXPECT_EQ(m.Poster, u("Movie-poster.jpg"));
  EXPECT_EQ(m.Water, u("Movie.watermark.png"));
  EXPECT_EQ(m.Thumb, u("Movie_thumb.png"));
  EXPECT_TRUE(m.Audio.empty());
}

// One companion beside Movie.mp4 per row, and where it ends up.
TEST(BuildGroup, CompanionCases) {
  struct Case {
    const char* companion;
    const char* field;  // "subtitle", "poster", ... or "" when it attaches to nothing
  } cases[] = {
      {"Movie-chapter.vtt", "subtitle"},   // the subtitle rule comes first
      {"Movie-POSTER.JPG", "poster"},      // suffix and extension in any case
      {"movie-poster.jpg", ""},            // the stem is compared case-sensitively
      {"movie.srt", ""},                   //
      {"Movie.jpg", ""},                   // same stem: only subtitles
      {"Movie.en.poster.jpg", ""},         // suffix "en.poster"
      {"Movie-cover.jpg", ""},             // no keyword
      {"Movie2-poster.jpg", ""},           // "2" is no separator
      {"Movie-.srt", "subtitle"},          // empty suffix
      {"Movie-thumbnail.png", "thumb"},    //
      {"Movie.Thumb.webp", "thumb"},       //
      {"Movie-annotation.json", "annot"},  //
      {"Movie+poster.jpg", ""},            // only "-", "." and "_" separate
      {"Movie.SRT", "subtitle"},           //
      {"Movie.ASS", "subtitle"},           //
      {"Movie.ssa", "subtitle"},           //
      {"Movie", ""},                       // no extension, stem equal: not a subtitle
      {"Movie-poster", "poster"},          // no extension: the suffix still counts
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps the companions of earlier rows from attaching to this
    // Movie.mp4.
    TempDir tmp;
    plGroup g = groupOf(tmp, {"Movie.mp4", c.companion});
    // One item also proves that the companion did not become an item itself.
    ASSERT_EQ(g.Items.size(), 1u) << c.companion;
    const plItem& m = g.Items[0];
    std::string url = u(c.companion);
    // As a std::string the comparisons below look at the text; two char pointers would be compared
    // by address.
    std::string f = c.field;
    // Every field is checked for every row, so a companion that lands in a second or wrong field
    // fails too. No row expects "chapter" or "water", so for those two the check is that they stay
    // empty.
    EXPECT_EQ(m.Subtitle,
              f == "subtitle" ? std::vector<std::string>{url} : std::vector<std::string>{})
        << c.companion;
    EXPECT_EQ(m.Poster, f == "poster" ? url : "") << c.companion;
    EXPECT_EQ(m.Thumb, f == "thumb" ? url : "") << c.companion;
    EXPECT_EQ(m.Chapter, f == "chapter" ? url : "") << c.companion;
    EXPECT_EQ(m.Annot, f == "annot" ? url : "") << c.companion;
    EXPECT_EQ(m.Water, f == "water" ? url : "") << c.companion;
  }
}

// A poster is a single value that each further match overwrites, so all three files fit and the
// .png, last in the listing, remains.
TEST(BuildGroup, LastMatchInNameOrderWins) {
  TempDir tmp;
  plGroup g =
      groupOf(tmp, {"Movie.mp4", "Movie-poster.jpg", "Movie_poster.png", "Movie.poster.gif"});
  ASSERT_EQ(g.Items.size(), 1u);
  // Byte order: "Movie-" < "Movie." < "Movie_".
  EXPECT_EQ(g.Items[0].Poster, u("Movie_poster.png"));
}

// The stem "Show-extra" equals that of one item and is "Show" plus a separator and suffix for the
// other, so the subtitle goes to both. Items follow the order of full file names; by stem alone
// "Show" would come first.
TEST(BuildGroup, CompanionJoinsEveryMatchingItem) {
  TempDir tmp;
  plGroup g = groupOf(tmp, {"Show.mp4", "Show-extra.mp4", "Show-extra.srt"});
  ASSERT_EQ(g.Items.size(), 2u);
  EXPECT_EQ(g.Items[0].Name, "Show-extra");  // "-" sorts before "."
  EXPECT_EQ(g.Items[1].Name, "Show");
  EXPECT_EQ(g.Items[0].Subtitle, std::vector<std::string>{u("Show-extra.srt")});
  EXPECT_EQ(g.Items[1].Subtitle, std::vector<std::string>{u("Show-extra.srt")});
}

// The names would fit Movie as companions with the suffix "en", but a media extension, in either
// case, makes each file an item, and Audio stays empty.
TEST(BuildGroup, AudioFileIsAnItemOfItsOwn) {
  TempDir tmp;
  plGroup g = groupOf(tmp, {"Movie.mp4", "Movie-en.mp3", "Movie-en.M4A"});
  ASSERT_EQ(g.Items.size(), 3u);
  const plItem* m = itemNamed(g, "Movie");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Audio.empty());
  // Two items bear the name "Movie-en"; this looks at the first, which is the .M4A since 'M' <
  // 'm'.
  EXPECT_EQ(itemNamed(g, "Movie-en")->Type, "mp4");
}

// The directory Movie-poster.jpg would be the poster if it were a file. x.mp4 inside sub.mp4 shows
// that the group takes nothing from deeper levels.
TEST(BuildGroup, HiddenAndDirectoriesTakeNoPart) {
  TempDir tmp;
  testing::makeDirs(tmp / "F/Movie-poster.jpg");
  testing::makeDirs(tmp / "F/sub.mp4");
  testing::writeFile(tmp / "F/sub.mp4/x.mp4");
  plGroup g = groupOf(tmp, {"Movie.mp4", ".Movie-poster.jpg", ".hidden.mp4"});
  ASSERT_EQ(g.Items.size(), 1u);
  EXPECT_EQ(g.Items[0].Poster, "");
}

// A failed listing is not reported to the caller: the group comes back with its name and
// identifier and simply has no items.
TEST(BuildGroup, UnlistableDirectoryGivesNoItems) {
  TempDir tmp;
  plGroup g = plBuildGroup(tmp.path(), tmp / "missing", "Gone", B);
  EXPECT_TRUE(g.Items.empty());
  EXPECT_EQ(g.Name, "Gone");
  EXPECT_EQ(g.ID.size(), 14u);
}

TEST(BuildGroup, RootAndNestedRelativeDirectories) {
  TempDir tmp;
  testing::writeFile(tmp / "top.mp4");
  testing::writeFile(tmp / "Season 1/Disc A/ep 01.mp4");
  testing::writeFile(tmp / "Season 1/Disc A/ep 01.srt");
  // When the folder is the root itself, no folder part enters the URL.
  plGroup top = plBuildGroup(tmp.path(), tmp.path(), "root", B);
  ASSERT_EQ(top.Items.size(), 1u);
  EXPECT_EQ(top.Items[0].URL, B + "/top.mp4");
  plGroup disc = plBuildGroup(tmp.path(), tmp / "Season 1/Disc A", "Disc A", B);
  ASSERT_EQ(disc.Items.size(), 1u);
  EXPECT_EQ(disc.Items[0].URL, B + "/Season%201/Disc%20A/ep%2001.mp4");
  EXPECT_EQ(disc.Items[0].Subtitle,
            std::vector<std::string>{B + "/Season%201/Disc%20A/ep%2001.srt"});
  // A directory outside root is addressed as if it lay in root.
  plGroup outside = plBuildGroup(tmp / "Season 1/Disc A", tmp / "Season 1", "x", B);
  // "Season 1" holds nothing but the folder "Disc A", so this group has no items and there is no
  // URL to compare.
  EXPECT_TRUE(outside.Items.empty());
}

TEST(BuildItem, DirectCall) {
  std::vector<plCompanion> companions = {
      {"Clip-poster.png", "Clip-poster"}, {"Clip.srt", "Clip"}, {"Other.srt", "Other"}};
  // The position counts from 0 and is written from 1, so 999 gives "_1000". Each companion is a
  // file name with its stem; "Other" does not begin with "Clip" and attaches to nothing. The
  // base's trailing "/" must not be doubled in the URLs.
  plItem it = plBuildItem("Group", ".", "Clip.M3U8", "Clip", 999, companions, B + "/");
  EXPECT_EQ(it.Type, "hls");
  // Only the digest part can be compared, since each call to plSafeID draws its own random digits.
  EXPECT_EQ(it.ID.substr(0, 9), plSafeID("Group").substr(0, 9));
  EXPECT_EQ(it.ID.substr(12), "_1000");  // at least three digits, more when needed
  EXPECT_EQ(it.URL, B + "/Clip.M3U8");
  EXPECT_EQ(it.Poster, B + "/Clip-poster.png");
  EXPECT_EQ(it.Subtitle, std::vector<std::string>{B + "/Clip.srt"});
  plItem other = plBuildItem("Group", "", "x.bin", "x", 0, {}, B);
  EXPECT_EQ(other.Type, "auto");  // not a media extension
  EXPECT_EQ(other.ID.substr(12), "_001");
}

}  // namespace
}  // namespace qk
