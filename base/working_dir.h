// The process's working directory, in the platform's own form and in UTF-8.
// Platform code (working_dir_posix.cpp, working_dir_windows.cpp); thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qk {

// "getwd: <reason>" when it can't be read.
Result<std::string> workingDir();

// The system's full-path form of path, not yet cleaned: on POSIX a relative path
// after the working directory and "/"; on Windows what GetFullPathNameW makes of
// it (a rooted path on the working directory's drive, "C:x" in drive C's own
// current directory, "." and ".." elements and trailing dots and spaces of the
// last element gone). "getwd: <reason>" or "<reason>" when it can't be made.
Result<std::string> fullPathName(std::string_view path);

// Whether path names a place without the working directory: it starts with "/",
// and on Windows also with "\" (UNC and device paths among them) or a drive
// letter and a separator ("C:\", "C:/").
bool isAbsolutePath(std::string_view path);

// The separator local paths are written with: "/", and "\" on Windows.
char pathSeparator();

// Whether c separates the elements of a local path: "/", on Windows also "\".
bool isPathSeparator(char c);

// The length of the volume name path starts with: 0, and on Windows that of a
// drive ("C:") or of a share ("\\server\share").
size_t volumeNameLength(std::string_view path);

}  // namespace qk
