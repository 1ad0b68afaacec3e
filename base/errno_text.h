// The system's text for an errno value, as Error::fromErrno reports it. Platform
// code (errno_text_posix.cpp, errno_text_windows.cpp); thread-safe.
#pragma once

#include <string>

namespace qk {

std::string errnoText(int err);

}  // namespace qk
