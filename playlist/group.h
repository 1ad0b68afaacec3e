// Building one playlist group from one directory: its media files become items, and
// its other files attach to them as companions (subtitles, poster, thumbnail,
// chapters, annotation, watermark) by their names alone. Reads one directory listing,
// opens no file; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "playlist/document.h"

namespace qk {

// A file of the directory that is not a media file.
struct plCompanion {
  std::string name;  // as listed
  std::string base;  // its stem (the name without its extension, as spelled)
};

// The group of directory dir (root itself or a directory below it, both absolute and
// clean) under displayName: ID "g_" + plSafeID(displayName), and one item per media
// file in byte order of the names. Sub-directories, links to directories included,
// and hidden entries (names beginning with ".") take no part. A directory that can't
// be listed gives a group without items.
plGroup plBuildGroup(std::string_view root, std::string_view dir, std::string_view displayName,
                     std::string_view baseURL);

// The item of media file name (with its stem) at position index (from 0) of the
// group, in the directory rel below the served directory. companions is the
// directory's whole companion list and must be in byte order of the names. Its
// subtitles are those whose stem is the item's, or the item's followed by "-", "."
// or "_" and any suffix; the single-URL companions are named stem + one of those
// separators + "chapter", "annotation", "thumb"/"thumbnail", "watermark" or "poster"
// (suffix and extension in any case), the last in name order winning.
plItem plBuildItem(std::string_view groupName, std::string_view rel, std::string_view name,
                   std::string_view stem, size_t index, const std::vector<plCompanion>& companions,
                   std::string_view baseURL);

}  // namespace qk
