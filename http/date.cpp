#include "http/date.h"

#include <cstdio>
#include <ctime>

namespace qk::http {

namespace {

// Only a match counts here: the readers take the weekday's index but do not compare it with the
// date.
constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};
// Must stay in calendar order, since the readers use the index plus one as the month number.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A left-to-right reader over the date text; every step fails on a mismatch.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }

  // Consumes the text only on a match, so a failed try leaves the cursor where it was. oneOf() and
  // the day field of asctime() rely on this to test alternatives.
  bool literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // Exactly n decimal digits.
  bool digits(size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // The cursor and out change only once all n characters have proved to be digits.
    s_.remove_prefix(n);
    out = v;
    return true;
  }

  template <size_t N>
  bool oneOf(const std::string_view (&names)[N], int& index) {
    // The first match wins, so no name in a table may be a prefix of a later one.
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // hour ":" minute ":" second, each two digits.
  bool timeOfDay(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }

 private:
  std::string_view s_;
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table; the readers ensure this by taking it from
  // kMonths.
  return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

std::optional<int64_t> checked(int year, int month, int day, int h, int m, int s) {
  if (day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  return unixSeconds(year, month, day, h, m, s);
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<int64_t> imfFixdate(std::string_view text) {
  Cursor c(text);
  int wd, day, mon, year, h, m, s;
  if (!c.oneOf(kDays, wd) || !c.literal(", ") || !c.digits(2, day) || !c.literal(" ") ||
      !c.oneOf(kMonths, mon) || !c.literal(" ") || !c.digits(4, year) || !c.literal(" ") ||
      !c.timeOfDay(h, m, s) || !c.literal(" GMT") || !c.done())
    return std::nullopt;
  return checked(year, mon + 1, day, h, m, s);
}

// The UTC calendar date of a Unix time, by arithmetic alone: any time that fits,
// before 1970 included, in the proleptic Gregorian calendar.
struct CivilTime {
  int64_t year;
  int month;    // 1 to 12
  int day;      // 1 to 31
  int weekday;  // 0 (Sunday) to 6
  int second;   // of the day, 0 to 86399
};

CivilTime civilTime(int64_t unixSeconds) {
  // Whole days and the second within the day, rounded down, so that a time
  // before 1970 falls on the day it belongs to.
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The inverse of unixSeconds: eras of 400 years that begin on 1 March.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.second = static_cast<int>(secs);
  return c;
}

// Sunday, 06-Nov-94 08:49:37 GMT
int thisYear();

// currentYear 0 stands for the year now, looked up only for this rare form.
std::optional<int64_t> rfc850(std::string_view text, int currentYear) {
  Cursor c(text);
  int wd, day, mon, yy, h, m, s;
  if (!c.oneOf(kLongDays, wd) || !c.literal(", ") || !c.digits(2, day) || !c.literal("-") ||
      !c.oneOf(kMonths, mon) || !c.literal("-") || !c.digits(2, yy) || !c.literal(" ") ||
      !c.timeOfDay(h, m, s) || !c.literal(" GMT") || !c.done())
    return std::nullopt;
  if (currentYear == 0) currentYear = thisYear();
  // Puts the two digits into the current century first. With currentYear 2024, "94" gives 2094,
  // which is past 2074 and becomes 1994, while "74" stays 2074.
  int year = currentYear - currentYear % 100 + yy;
  if (year > currentYear + 50) year -= 100;
  return checked(year, mon + 1, day, h, m, s);
}

// Sun Nov  6 08:49:37 1994
std::optional<int64_t> asctime(std::string_view text) {
  Cursor c(text);
  int wd, mon, day, year, h, m, s;
  if (!c.oneOf(kDays, wd) || !c.literal(" ") || !c.oneOf(kMonths, mon) || !c.literal(" "))
    return std::nullopt;
  // A day below ten is padded with a space. The separator is already consumed, so a second space
  // here means one digit follows; otherwise two digits are required.
  if (!(c.literal(" ") ? c.digits(1, day) : c.digits(2, day))) return std::nullopt;
  if (!c.literal(" ") || !c.timeOfDay(h, m, s) || !c.literal(" ") || !c.digits(4, year) ||
      !c.done())
    return std::nullopt;
  return checked(year, mon + 1, day, h, m, s);
}

int thisYear() { return static_cast<int>(civilTime(::time(nullptr)).year); }

}  // namespace

int64_t unixSeconds(int year, int month, int day, int hour, int minute, int second) {
  // Days from 1970-01-01 of a proleptic Gregorian date (eras of 400 years).
  const int64_t y = year - (month <= 2 ? 1 : 0);
  // Rounds down for negative years too, since plain division rounds toward zero: y = -1 gives -400
  // / 400 = -1, and yoe is then 399, within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Years are counted from 1 March, so the leap day comes last and does not shift the other
  // months. January and February were moved to the year before above: 1 January gives (153 * 10 +
  // 2) / 5 = 306.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 134685 + 92 - 3 + 306 =
  // 135080. Then 584388 + 135080 - 719468 is day 0.
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<int64_t> parseHttpDate(std::string_view text, int currentYear) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The switch reads text[3], so four characters must be there after trimming.
  if (text.size() < 4) return std::nullopt;
  // The forms differ at the fourth character: "," (IMF-fixdate), " " (asctime), or a
  // letter of a long day name (RFC 850).
  switch (text[3]) {
    case ',':
      return imfFixdate(text);
    case ' ':
      return asctime(text);
    // Anything else ends up here as well; rfc850 refuses it when no long day name matches.
    default:
      return rfc850(text, currentYear);
  }
}

std::optional<int64_t> parseHttpDate(std::string_view text) { return parseHttpDate(text, 0); }

std::string formatHttpDate(int64_t unixSeconds) {
  static const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const CivilTime c = civilTime(unixSeconds);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%s, %02d %.3s %04lld %02d:%02d:%02d GMT", dayNames[c.weekday],
                    c.day, kMonths[c.month - 1].data(), static_cast<long long>(c.year),
                    c.second / 3600, c.second / 60 % 60, c.second % 60);
  return std::string(buf, static_cast<size_t>(n));
}

const std::string& currentDate() {
  // Being per thread, the cache needs no lock. The returned reference is to this string, so a
  // later call on the same thread may change the text under a caller that still holds it.
  thread_local time_t cachedAt = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedAt) {
    cached = formatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

}  // namespace qk::http
