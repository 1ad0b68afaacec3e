// Calendar time in the local time zone and in UTC. Platform code
// (local_time_posix.cpp, local_time_windows.cpp); thread-safe.
#pragma once

#include <ctime>

namespace qk {

// The local calendar time of a Unix time in seconds.
std::tm localTime(long long unixSeconds);

// The UTC calendar time of a Unix time in seconds.
std::tm utcTime(long long unixSeconds);

}  // namespace qk
