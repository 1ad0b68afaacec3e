// Start-up: parses the options, resolves and tests the served directory, runs the
// export or builds the TLS configuration and the handler chain, prints the banner,
// starts the watcher when asked, and serves. Owns exit statuses and fatal lines.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qk::cli {

// Runs the program on its arguments after the program name (an error when they
// can't be read, handled as an option error). Returns the exit status for help
// and option errors; serving never returns (a failure ends the process through a
// fatal line).
int runMain(const Result<std::vector<std::string>>& args);

}  // namespace qk::cli
