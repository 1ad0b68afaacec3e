// Writing playlist.json: the file is replaced whole, so that a reader (the file server,
// at any moment) sees the old document or the new one and never part of one.
// Keeps no state; thread-safe (two writers of one path would race, by rename).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qk {

// Replaces the file at path with text, whole: the text goes to a temporary file in the
// same directory, which is then renamed over path, so a reader sees the old document
// or the new one and never part of one. A new file gets mode 0644, an existing one
// keeps its permission bits. A path that can't be opened for writing (read-only, a
// directory, or in a directory that is gone) is left as it was and gives
// "open <path>: <reason>"; later failures give "write", "close" or "rename" in the
// same form. No temporary file is left behind. Only when the directory takes no new
// file but the playlist itself is writable is the file rewritten in place.
Status writePlaylist(const std::string& path, std::string_view text);

}  // namespace qk
