// The files the static file handler answers as absent whatever they hold (the
// private key files that the certificate export leaves in the served directory),
// and the rule by which the system compares names. Plain values and pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qk::http {

struct WithheldFiles {
  // File names withheld in every folder of the served tree, compared as the
  // system compares names (sameEntryName). The root's files of these names are
  // also withheld under every other name that leads to them (links).
  std::vector<std::string> names;
  // The sizes the root's files of those names have when this program writes
  // them: only a file of such a size can be one of them without having been
  // seen at start-up (see FileServer).
  std::vector<uint64_t> sizes;
};

// A name element as Windows compares it: ASCII letters in lower case, trailing
// dots and spaces removed (the system drops them when it opens the name). The
// two non-ASCII letters that Unicode upper-cases to ASCII ones, the long s
// (U+017F) and the dotless i (U+0131), are folded to "s" and "i" as well, in
// case the file system's table does the same: that can only withhold more.
std::string windowsNameKey(std::string_view name);

// Platform: whether two name elements name the same entry of one folder. Byte
// for byte on POSIX systems; on Windows as windowsNameKey gives them.
bool sameEntryName(std::string_view a, std::string_view b);

}  // namespace qk::http
