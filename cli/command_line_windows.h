// The Windows half of command_line.h, for its tests: a wide command line split
// by the system's rules and converted strictly. Include only from *_windows files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qk::cli {

// The arguments of commandLine after the program name, in UTF-8; "argument <n>
// is not valid UTF-16" for the first one that holds an unpaired surrogate.
Result<std::vector<std::string>> argumentsOfCommandLine(const wchar_t* commandLine);

}  // namespace qk::cli
