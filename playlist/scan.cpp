#include "playlist/scan.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/dirwalk.h"
#include "base/path.h"
#include "playlist/group.h"
#include "playlist/media.h"

namespace qk {

std::vector<std::string> plDisplayNames(std::string_view root,
                                        const std::vector<std::string>& dirs) {
  const std::string rootBase = baseName(root);
  std::vector<std::string> names;
  names.reserve(dirs.size());
  std::unordered_map<std::string, size_t> carriers;  // name -> how many directories
  for (const std::string& d : dirs) {
    std::string name = baseName(d);
    if (d == root && (name.empty() || name == ".")) name = "Root";
    ++carriers[name];
    names.push_back(std::move(name));
  }
  std::unordered_set<std::string> taken;
  std::vector<std::string> display;
  display.reserve(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::string shown = names[i];
    if (carriers[names[i]] > 1) {
      std::string parent = baseName(dirName(dirs[i]));
      if (!parent.empty() && parent != "." && parent != rootBase) shown = parent + "/" + names[i];
    }
    if (taken.count(shown) != 0) {
      // Always numbered from the name above, never from an earlier attempt; one of
      // the first dirs.size() + 1 numbers is free.
      for (size_t n = 2; n <= dirs.size() + 1; ++n) {
        std::string attempt = shown + " (" + std::to_string(n) + ")";
        if (taken.count(attempt) == 0) {
          shown = std::move(attempt);
          break;
        }
      }
    }
    taken.insert(shown);
    display.push_back(std::move(shown));
  }
  return display;
}

plPlaylist plScan(std::string_view root, std::string_view baseURL, std::string_view title) {
  plPlaylist doc;
  doc.Title = std::string(title);

  // Directories holding media, by their path below root ("" for root itself).
  std::unordered_set<std::string> mediaDirs;
  WalkOptions options;
  options.sorted = false;  // sorted below, once
  Status walked = walkTree(root, options, [&](const WalkEntry& e) {
    std::string_view name = e.name();
    if (name[0] == '.') return WalkStep::skipDir;  // hidden: a file is merely passed over
    if (e.isDir() || !mediaTypeOf(lowerExt(name))) return WalkStep::proceed;
    std::string_view rel = e.relPath();
    rel.remove_suffix(name.size());
    if (!rel.empty()) rel.remove_suffix(1);  // the separator before the name
    mediaDirs.emplace(rel);
    return WalkStep::proceed;
  });
  (void)walked;  // a root that can't be opened simply gives no groups

  std::vector<std::string> dirs;
  dirs.reserve(mediaDirs.size());
  for (const std::string& rel : mediaDirs)
    dirs.push_back(rel.empty() ? std::string(root) : joinPath(root, rel));
  // Byte order of the full paths; the common root keeps it the order of the rest.
  std::sort(dirs.begin(), dirs.end());

  std::vector<std::string> names = plDisplayNames(root, dirs);
  std::vector<plGroup> groups;
  for (size_t i = 0; i < dirs.size(); ++i) {
    plGroup g = plBuildGroup(root, dirs[i], names[i], baseURL);
    // Its media may have gone since the walk; the name stays taken all the same.
    if (!g.Items.empty()) groups.push_back(std::move(g));
  }
  if (!groups.empty()) doc.Groups = std::move(groups);
  return doc;
}

}  // namespace qk
