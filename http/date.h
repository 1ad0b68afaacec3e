// HTTP dates (RFC 9110 section 5.6.7): formatting as IMF-fixdate, the Date text
// of the current second, and parsing of IMF-fixdate and the two obsolete forms a
// recipient must still accept. Thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qk::http {

// RFC 9110 IMF-fixdate of a Unix time, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; any
// time, before 1970 included, by the proleptic Gregorian calendar (a year past
// 9999 has more digits).
std::string formatHttpDate(int64_t unixSeconds);

// The current Date header text, re-formatted at most once per second per thread.
const std::string& currentDate();

// Seconds since the Unix epoch of an HTTP date, or nullopt when the text is in
// none of the three forms. Optional whitespace around the text is allowed.
std::optional<int64_t> parseHttpDate(std::string_view text);

// As parseHttpDate, with the year that decides how a two-digit RFC 850 year is
// read: a year more than 50 years after currentYear is taken from the century
// before (RFC 9110 section 5.6.7). A currentYear of 0 stands for the year now.
std::optional<int64_t> parseHttpDate(std::string_view text, int currentYear);

// Seconds since the Unix epoch of a proleptic Gregorian date and time in UTC.
int64_t unixSeconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace qk::http
