// Depth-first walk of a directory tree that never follows links below its root, and
// reads only directory listings (plus a status query per entry when asked for a time).
// Each call walks on the calling thread with its own state; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qk {

// One entry below the walk's root. The views are valid only during the visit.
class WalkEntry {
 public:
  // Path below the root, elements joined by the system's separator ("/", on
  // Windows "\"); never empty.
  std::string_view relPath() const { return relPath_; }
  // The entry's own name (the last element of relPath).
  std::string_view name() const { return name_; }
  // True only for a directory itself; a link is never a directory here, whatever it
  // points to.
  bool isDir() const { return isDir_; }
  // Modification time of the entry itself (a link's own time), in nanoseconds since
  // the Unix epoch, wrapping in signed 64 bits; nothing when the entry vanished or
  // can't be examined. Never opens the entry.
  std::optional<int64_t> modTimeNs() const;

 private:
  friend struct WalkAccess;
  std::string_view relPath_;
  std::string_view name_;
  bool isDir_ = false;
  int dirFd_ = -1;  // the listed directory, for status queries relative to it
  mutable bool haveTime_ = false;
  mutable int64_t time_ = 0;
};

enum class WalkStep {
  proceed,  // go on; for a directory, descend into it
  skipDir,  // for a directory, pass over everything below it
};

struct WalkOptions {
  // Visit each directory's entries in ascending byte order of their names; otherwise
  // in the order the system lists them.
  bool sorted = true;
};

struct ListedEntry {
  std::string name;
  bool isDir = false;  // a directory itself; a link never is
};

// The entries of the directory dir (not "." and ".."), in ascending byte order of
// their names; an entry that vanishes while being examined is left out. A listing
// that fails, also part-way, gives "open <dir>: <reason>" or "readdir <dir>: <reason>".
Result<std::vector<ListedEntry>> listDir(std::string_view dir);

// Visits every entry below root (root itself is not visited): a directory before its
// contents, and a directory's contents before its next sibling. Root may itself be a
// link to a directory; below it, links are visited as entries and never followed.
// Entries that can't be examined and directories that can't be opened are passed
// over; a directory whose listing fails part-way gives the entries read before it.
// Returns the error of opening root ("open <root>: <reason>"), else success.
Status walkTree(std::string_view root, const WalkOptions& options,
                const std::function<WalkStep(const WalkEntry&)>& visit);

}  // namespace qk
