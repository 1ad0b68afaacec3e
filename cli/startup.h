// Start-up: parses the options, resolves and tests the served directory, runs the
// export or builds the TLS configuration and the handler chain, prints the banner,
// starts the watcher when asked, and serves. Owns exit statuses and fatal lines.
#pragma once

#include <string>
#include <vector>

namespace qk::cli {

// Returns the exit status for help and option errors; serving never returns
// (a failure ends the process through a fatal line).
int runMain(const std::vector<std::string>& args);

}  // namespace qk::cli
