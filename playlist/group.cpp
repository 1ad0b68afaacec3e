#include "playlist/group.h"

#include <algorithm>
#include <cstdio>

#include "base/dirwalk.h"
#include "base/path.h"
#include "playlist/media.h"

namespace qk {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Where a companion with the given suffix (lower case) goes, or nullptr.
std::string* singleField(plItem& item, std::string_view suffix) {
  if (suffix == "chapter") return &item.Chapter;
  if (suffix == "annotation") return &item.Annot;
  if (suffix == "thumb" || suffix == "thumbnail") return &item.Thumb;
  if (suffix == "watermark") return &item.Water;
  if (suffix == "poster") return &item.Poster;
  return nullptr;
}

}  // namespace

plItem plBuildItem(std::string_view groupName, std::string_view rel, std::string_view name,
                   std::string_view stem, size_t index, const std::vector<plCompanion>& companions,
                   std::string_view baseURL) {
  plItem item;
  std::optional<std::string_view> type = mediaTypeOf(lowerExt(name));
  item.Type = type ? std::string(*type) : "auto";
  char position[24];
  std::snprintf(position, sizeof position, "_%03zu", index + 1);
  item.ID = plSafeID(groupName) + position;
  item.Name = std::string(stem);
  item.URL = plURL(baseURL, rel, name);

  // A companion that matches begins with the stem, and the names that do form one run
  // of the sorted list: only that run is examined.
  auto it = std::lower_bound(companions.begin(), companions.end(), stem,
                             [](const plCompanion& c, std::string_view s) { return c.name < s; });
  for (; it != companions.end() && startsWith(it->name, stem); ++it) {
    const plCompanion& c = *it;
    if (!startsWith(c.base, stem)) continue;
    const bool subtitle = isSubtitleExt(lowerExt(c.name));
    if (c.base.size() == stem.size()) {
      // Same stem: only a subtitle (Movie.jpg is not the poster of Movie.mp4).
      if (subtitle) item.Subtitle.push_back(plURL(baseURL, rel, c.name));
      continue;
    }
    const char sep = c.base[stem.size()];
    if (sep != '-' && sep != '.' && sep != '_') continue;
    if (subtitle) {
      item.Subtitle.push_back(plURL(baseURL, rel, c.name));
      continue;
    }
    if (std::string* field = singleField(item, lowerText(c.base.substr(stem.size() + 1))))
      *field = plURL(baseURL, rel, c.name);
  }
  return item;
}

plGroup plBuildGroup(std::string_view root, std::string_view dir, std::string_view displayName,
                     std::string_view baseURL) {
  plGroup group;
  group.ID = "g_" + plSafeID(displayName);
  group.Name = std::string(displayName);
  group.Expanded = true;

  auto listing = listDir(dir);
  if (!listing) return group;
  struct Media {
    std::string_view name, stem;
  };
  std::vector<Media> media;
  std::vector<plCompanion> companions;
  for (const ListedEntry& e : *listing) {  // already in byte order
    if (e.isDir || e.name.empty() || e.name[0] == '.') continue;
    std::string_view stem = fileStem(e.name);
    if (mediaTypeOf(lowerExt(e.name)))
      media.push_back(Media{e.name, stem});
    else
      companions.push_back(plCompanion{e.name, std::string(stem)});
  }
  // Outside root (which the scan never asks for) the files are addressed as if they
  // lay in the served directory itself.
  auto rel = relativePath(root, dir);
  const std::string relDir = rel ? std::move(rel).value() : std::string();
  group.Items.reserve(media.size());
  for (size_t i = 0; i < media.size(); ++i)
    group.Items.push_back(
        plBuildItem(displayName, relDir, media[i].name, media[i].stem, i, companions, baseURL));
  return group;
}

}  // namespace qk
