// Whether a path names a directory, following links, as start-up checks the served
// directory. Platform code (directory_posix.cpp, directory_windows.cpp); thread-safe.
#pragma once

#include <string>

namespace qk::cli {

bool isDirectory(const std::string& path);

}  // namespace qk::cli
