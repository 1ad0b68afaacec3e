// The standard log: one whole line "YYYY/MM/DD HH:MM:SS message\n" (local time) per
// call, written to standard error in a single write. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qk {

// The line as it would be written, for a given Unix time (seconds).
std::string logLineText(std::string_view message, long long unixSeconds);

void logLine(std::string_view message);

// Writes the log line, then ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace qk
