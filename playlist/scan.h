// The library scan: the whole served tree becomes one playlist document, with one
// group per directory that directly holds media, ordered by path and named uniquely.
// Each call starts from nothing; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "playlist/document.h"

namespace qk {

// The document for the served directory root (absolute and clean): Title set to
// title, Groups the non-empty groups in byte order of their directories' paths, or
// absent when there is none. Hidden entries (names beginning with ".", and all below
// a hidden directory other than root) never count; links are never followed. What
// can't be read drops out silently.
plPlaylist plScan(std::string_view root, std::string_view baseURL, std::string_view title);

// Display names for dirs (paths of media directories in ascending byte order, root
// itself or below it): a directory is called by its base name (root's own base name,
// or "Root" when that is "."); a name that several directories share is prefixed by
// the parent's base name and "/" unless the parent is named like root; a name still
// taken gets " (2)", " (3)"... One name per directory, all different.
std::vector<std::string> plDisplayNames(std::string_view root,
                                        const std::vector<std::string>& dirs);

}  // namespace qk
