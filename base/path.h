// Lexical path rules for this platform ("/" separates, a root is "/"): cleaning,
// making absolute, base name, directory part, joining. Pure string functions except
// absolutePath, which reads the working directory. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qk {

// Shortest equivalent path: runs of "/" become one, "." elements go, ".." removes
// the element before it (never above a root; kept at the front of a relative
// path), no trailing "/" except the root itself. The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Absolute, clean form of path; a relative path is taken from the working
// directory. The empty path stands for ".".
Result<std::string> absolutePath(std::string_view path);

// Last element after trailing "/" are removed; "/" for a path of only slashes,
// "." for the empty path.
std::string baseName(std::string_view path);

// Everything but the last element, cleaned; "." when there is no directory part.
std::string dirName(std::string_view path);

// a + "/" + b, cleaned; an empty element is left out.
std::string joinPath(std::string_view a, std::string_view b);

// rel such that joinPath(base, rel) == target, both absolute and clean; an error
// when target does not lie under base.
Result<std::string> relativePath(std::string_view base, std::string_view target);

}  // namespace qk
