// Lexical path rules: cleaning a request path ("/" separates, whatever the
// system), and this system's own rules for local paths (on POSIX "/" separates
// and a root is "/"; on Windows "/" and "\" both separate, paths are written
// with "\", and a drive or share name comes first): making absolute, base name,
// directory part, joining. Pure string functions except absolutePath, which
// reads the working directory. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qk {

// Shortest equivalent "/"-separated path (a request's): runs of "/" become one, "." elements go,
// ".." removes the element before it (never above a root; kept at the front of a relative path), no
// trailing "/" except the root itself. The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Absolute, clean form of a local path, written with this system's separator: the
// system's full-path form (fullPathName), cleaned. The empty path stands for ".".
Result<std::string> absolutePath(std::string_view path);

// Last element after trailing separators are removed (and a volume name set
// aside); the separator alone for a root ("/", "C:\"), "." for the empty path.
std::string baseName(std::string_view path);

// Everything but the last element, cleaned; "." when there is no directory part;
// a root ("/", "C:\") for a path directly in one.
std::string dirName(std::string_view path);

// a and b joined by this system's separator, cleaned; an empty one is left out.
std::string joinPath(std::string_view a, std::string_view b);

// rel such that joinPath(base, rel) == target, both absolute and clean; an error
// when target does not lie under base.
Result<std::string> relativePath(std::string_view base, std::string_view target);

}  // namespace qk
