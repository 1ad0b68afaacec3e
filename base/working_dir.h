// The process's working directory, in the platform's own form and in UTF-8.
// Platform code (working_dir_posix.cpp, working_dir_windows.cpp); thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace qk {

// "getwd: <reason>" when it can't be read.
Result<std::string> workingDir();

}  // namespace qk
