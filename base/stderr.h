// Standard error as the log writes it: whole texts, written at once or within a
// bound. Platform code (stderr_posix.cpp, stderr_windows.cpp); safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace qk {

// Writes all of text to standard error, going on after short writes and
// interruptions; returns when it is written or a write failed. May block.
void writeStderr(std::string_view text);

// As writeStderr, but gives up when standard error has not taken the text within
// limit (a pipe nobody reads). Used just before the process ends: on Windows a
// write that does not finish in time is left to the exit to end.
void writeStderrWithin(std::string_view text, std::chrono::milliseconds limit);

}  // namespace qk
