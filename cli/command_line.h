// The process's arguments after the program name, in UTF-8. Platform code
// (command_line_posix.cpp, command_line_windows.cpp); called once, by the entry
// point.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qk::cli {

// On POSIX argv as it is. On Windows the process's wide command line, split by
// the system's rules and converted strictly: argv, in the ANSI code page, is not
// used. An argument that is not valid UTF-16 gives "argument <n> is not valid
// UTF-16", counting from 1 after the program name.
Result<std::vector<std::string>> commandLineArguments(int argc, char** argv);

}  // namespace qk::cli
