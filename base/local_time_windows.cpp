/*
 * Converts through localtime_s and gmtime_s, which here take the destination first, unlike the
 * POSIX _r functions.
 */
#include "base/local_time.h"

namespace qk {

std::tm localTime(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::tm utcTime(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

}  // namespace qk
