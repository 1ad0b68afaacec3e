/*
 * Converts through localtime_r and gmtime_r, which fill the caller's struct instead of a shared
 * static one.
 */
#include "base/local_time.h"

namespace qk {

std::tm localTime(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm utcTime(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace qk
