/*
 * Checks which folders plScan turns into playlist groups, in what order, and how plDisplayNames
 * names them. The scan tests build real trees in a TempDir and compare the returned document,
 * mostly through groupNames. The DisplayNames test passes paths as plain strings without touching
 * the disk, so it can use roots such as "/" that a temporary tree cannot offer.
 */
#include "playlist/scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/working_dir.h"
#include "fixture.h"

namespace qk {
namespace {

using testing::TempDir;

const std::string B = "http://h:1";

// Absent Groups and an empty list both come out as an empty vector, so tests that care about the
// difference check has_value themselves.
std::vector<std::string> groupNames(const plPlaylist& doc) {
  std::vector<std::string> names;
  if (doc.Groups)
    for (const auto& g : *doc.Groups) names.push_back(g.Name);
  return names;
}

// Files relative to root, root's own path below the temporary directory, and the
// group names the scan must give, in order.
struct ScanCase {
  const char* why;
  // The root's own name and its parent's can both end up in group names, so each case spells out
  // this path.
  std::string rootRel;
  std::vector<std::string> files;
  std::vector<std::string> want;
};

TEST(Scan, GroupingAndNaming) {
  const ScanCase cases[] = {
      {"shared name prefixed unless the parent is root; hidden and media-less folders left out",
       "media",
       {"intro.mp4", "Films/x.mkv", "Films-Old/f.mp4", "Kids/Films/k.mp4", "Music/Live/song.mp3",
        "Music/notes.txt", ".cache/z.mp4"},
       {"media", "Films", "Films-Old", "Kids/Films", "Live"}},
      {"a prefixed name still taken is numbered",
       "lib",
       {"A/Clips/1.mp4", "B/A/Clips/2.mp4"},
       {"A/Clips", "A/Clips (2)"}},
      {"root prefixed by its parent when a folder below shares its name",
       "videos/media",
       {"r.mp4", "media/m.mp4"},
       {"videos/media", "media"}},
      {"no prefix from a parent named like root; a folder literally named 'Clips (2)'",
       "lib",
       {"Clips/a.mp4", "lib/Clips/b.mp4", "x/Clips (2)/c.mp4"},
       {"Clips", "Clips (2)", "Clips (2) (2)"}},
      {"byte order of paths: '-' and '.' before '/', '_' after",
       "r",
       {"Films/sub/a.mp4", "Films_Old/b.mp4", "Films.Old/c.mp4", "Films-Old/d.mp4"},
       {"Films-Old", "Films.Old", "sub", "Films_Old"}},
      {"names compare byte by byte", "r", {"Films/a.mp4", "x/films/b.mp4"}, {"Films", "films"}},
      {"a hidden root is scanned; hidden files and deep hidden folders are not",
       ".hidden",
       {"a.mp4", ".intro.mp4", "d/.x/y.mp4", "d/.x/z/w.mp4"},
       {".hidden"}},
      {"a folder holding only folders with media gets no group",
       "r",
       {"Shows/S1/e1.mp4", "Shows/S2/e1.mp4", "Shows/poster.jpg"},
       {"S1", "S2"}},
      {"upper-case extensions count", "r", {"A/CLIP.MKV"}, {"A"}},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one tree's files out of the next scan.
    TempDir tmp;
    const std::string root = tmp / c.rootRel;
    testing::makeDirs(root);
    for (const auto& f : c.files) testing::writeFile(root + "/" + f);
    plPlaylist doc = plScan(root, B, "T");
    EXPECT_EQ(groupNames(doc), c.want) << c.why;
  }
}

// Groups must be absent, not an empty list, whether the root is empty, holds no media or does not
// exist.
TEST(Scan, NoMediaGivesNoGroups) {
  TempDir tmp;
  plPlaylist empty = plScan(tmp.path(), B, "T");
  EXPECT_FALSE(empty.Groups.has_value());
  EXPECT_EQ(empty.Title, "T");
  testing::writeFile(tmp / "a/notes.txt");
  // A subtitle makes no group by itself, although the watcher's fingerprint does count .srt files.
  testing::writeFile(tmp / "a/movie.srt");
  EXPECT_FALSE(plScan(tmp.path(), B, "T").Groups.has_value());
  EXPECT_FALSE(plScan(tmp / "missing", B, "T").Groups.has_value());
}

TEST(Scan, HeadIsFixed) {
  TempDir tmp;
  testing::writeFile(tmp / "a.mp4");
  plPlaylist doc = plScan(tmp.path(), B, "My Title");
  EXPECT_EQ(doc.Protocol, "QKMAP/1.0");
  EXPECT_EQ(doc.Type, "playlist");
  EXPECT_EQ(doc.Version, "1.0");
  EXPECT_EQ(doc.ID, "");
  EXPECT_EQ(doc.Title, "My Title");
  EXPECT_TRUE(doc.AutoNext);
  EXPECT_EQ(doc.MinVer, "");
  ASSERT_TRUE(doc.Groups.has_value());
  // These are ASSERTs because the next line dereferences Groups and indexes into it.
  ASSERT_EQ(doc.Groups->size(), 1u);
  EXPECT_EQ((*doc.Groups)[0].Items[0].URL, B + "/a.mp4");
}

// A last name shared by several directories gets its parent's name in front, unless that parent is
// the root or is named like it; a name still taken is then numbered. With root "/r", "/r/X" stays
// "X" and "/r/y/X" becomes "y/X"; "/r/z/r/X" gets no prefix because its parent is also called "r",
// finds "X" taken and ends as "X (2)".
TEST(DisplayNames, PureCases) {
  struct Case {
    const char* why;
    std::string root;
    std::vector<std::string> dirs;
    // One name for each entry of dirs, at the same position.
    std::vector<std::string> want;
  } cases[] = {
      {"the file-system root is called by the separator",
       "/",
       {"/", "/a"},
       {std::string(1, pathSeparator()), "a"}},
      {"below \"/\" a shared name is not prefixed by the root",
       "/",
       {"/Clips", "/x/Clips"},
       {"Clips", "x/Clips"}},
      {"a relative root \".\" is called Root", ".", {"."}, {"Root"}},
      {"numbering starts from the prefixed name",
       "/r",
       {"/r/X", "/r/a/b/X", "/r/c/b/X"},
       {"X", "b/X", "b/X (2)"}},
      {"numbering goes on from the prefixed name, never from an earlier attempt",
       "/r",
       {"/r/a/b/X", "/r/c/b/X", "/r/d/b/X"},
       {"b/X", "b/X (2)", "b/X (3)"}},
      {"several numbered", "/r", {"/r/X", "/r/y/X", "/r/z/r/X"}, {"X", "y/X", "X (2)"}},
      {"no directories", "/r", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plDisplayNames(c.root, c.dirs), c.want) << c.why;
}

}  // namespace
}  // namespace qk
