#include "http/date.h"

#include <gtest/gtest.h>

#include "http/http.h"

namespace qk::http {
namespace {

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT, the example of RFC 9110.
constexpr int64_t kExample = 784111777;

TEST(HttpDate, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", kExample},        // asctime, space-padded day
      {"Sun Nov 16 08:49:37 1994", kExample + 10 * 86400},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", kExample},  // surrounding whitespace
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},  // leap day of a 400-year leap year
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sat, 30 Jun 2012 23:59:60 GMT", 1341100800},  // leap second
      // The weekday is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kExample},
  };
  for (const Case& c : cases) {
    std::optional<int64_t> got = parseHttpDate(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(HttpDate, RoundTripsTheFormattedForm) {
  for (int64_t t : {int64_t{0}, int64_t{1}, kExample, int64_t{1700000000}, int64_t{4102444800},
                    int64_t{-1}, int64_t{-146966400}, int64_t{-11644473600}}) {
    std::optional<int64_t> got = parseHttpDate(formatHttpDate(t));
    ASSERT_TRUE(got.has_value()) << t;
    EXPECT_EQ(*got, t);
  }
}

// By the date's own arithmetic on every platform, whatever range the C library's
// conversion has: before 1970 (where one fails and another gives garbage), long
// before and far after.
TEST(HttpDate, FormatsAnyTime) {
  struct Case {
    int64_t t;
    const char* want;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
      {-86401, "Tue, 30 Dec 1969 23:59:59 GMT"},
      {-146966400, "Thu, 06 May 1965 00:00:00 GMT"},
      {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
      {-5359564800, "Sat, 01 Mar 1800 00:00:00 GMT"},
      {-11644473600, "Mon, 01 Jan 1601 00:00:00 GMT"},  // the first time Windows can hold
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {kExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 is no leap year
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {910692730085, "Thu, 14 Sep 30828 02:48:05 GMT"},  // the last second Windows can hold
  };
  for (const Case& c : cases) EXPECT_EQ(formatHttpDate(c.t), c.want) << c.t;
}

TEST(HttpDate, RejectsMalformedDates) {
  const char* bad[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37",      // no zone
      "Sun, 06 Nov 1994 08:49:37 UTC",  // zone other than GMT
      "Sun, 6 Nov 1994 08:49:37 GMT",   // one-digit day in IMF-fixdate
      "Sun, 06 nov 1994 08:49:37 GMT",  // names are case-sensitive
      "Sun, 31 Nov 1994 08:49:37 GMT",  // no 31st of November
      "Sun, 29 Feb 1900 08:49:37 GMT",  // 1900 is no leap year
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT x",  // trailing text
      "Sun, 06 Nov 94 08:49:37 GMT",      // two-digit year in IMF-fixdate
      "Sun, 06-Nov-94 08:49:37 GMT",      // RFC 850 with a short day name
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",  // asctime day without its padding
      "Sun Nov  6 08:49:37 94",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "1994-11-06T08:49:37Z",
      "784111777",
  };
  for (const char* text : bad) EXPECT_FALSE(parseHttpDate(text).has_value()) << text;
}

TEST(HttpDate, TwoDigitYearsNeverLieMoreThanFiftyYearsAhead) {
  // Seen in 2025: 75 is 2075 (50 years ahead), 76 is 1976.
  EXPECT_EQ(parseHttpDate("Friday, 01-Jan-75 00:00:00 GMT", 2025),
            unixSeconds(2075, 1, 1, 0, 0, 0));
  EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-76 00:00:00 GMT", 2025),
            unixSeconds(1976, 1, 1, 0, 0, 0));
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", 2025), kExample);
}

}  // namespace
}  // namespace qk::http
