// Calendar time in the local time zone. Platform code (local_time_posix.cpp,
// local_time_windows.cpp); thread-safe.
#pragma once

#include <ctime>

namespace qk {

// The local calendar time of a Unix time in seconds.
std::tm localTime(long long unixSeconds);

}  // namespace qk
