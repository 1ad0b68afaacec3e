#include "files/conditional.h"

#include <gtest/gtest.h>

namespace qk::http {
namespace {

TEST(Conditional, StarMustComeBeforeAnyMalformedElement) {
  struct Case {
    const char* list;
    bool star;
  };
  const Case cases[] = {
      {"*", true},
      {" * ", true},
      {"\"a\", *", true},
      {"W/\"a\" ,, *", true},
      {"\"\", *", true},           // an empty tag is well-formed
      {"\"a\xC3\xA9\", *", true},  // obs-text inside a tag
      {"\"a\"", false},
      {"", false},
      {"bogus, *", false},    // not an entity tag
      {"\"a\" x, *", false},  // junk after a tag
      {"\"a, *", false},      // unterminated tag swallows the rest
      {"w/\"a\", *", false},  // the weak prefix is case-sensitive
      {"*x", false},
      {"\"a b\", *", false},  // space is not an etagc
  };
  for (const Case& c : cases) EXPECT_EQ(listHasStar(c.list), c.star) << c.list;
}

Request withHeader(std::string method, std::string name, std::string value) {
  Request r;
  r.method = std::move(method);
  r.headers.set(name, value);
  return r;
}

TEST(Conditional, IfRangeVetoes) {
  const int64_t t = 784111777;
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_TRUE(ifRangeAllowsRange(withHeader("GET", "If-Range", date), t));
  EXPECT_FALSE(ifRangeAllowsRange(withHeader("GET", "If-Range", date), t + 1));
  EXPECT_FALSE(ifRangeAllowsRange(withHeader("GET", "If-Range", date), std::nullopt));
  EXPECT_FALSE(ifRangeAllowsRange(withHeader("HEAD", "If-Range", "\"tag\""), t));
  EXPECT_FALSE(ifRangeAllowsRange(withHeader("GET", "If-Range", "W/\"tag\""), t));
  EXPECT_FALSE(ifRangeAllowsRange(withHeader("GET", "If-Range", "yesterday"), t));
  // Only GET and HEAD look at If-Range.
  EXPECT_TRUE(ifRangeAllowsRange(withHeader("POST", "If-Range", "\"tag\""), t));
  EXPECT_TRUE(ifRangeAllowsRange(withHeader("GET", "X-Other", "\"tag\""), t));
}

}  // namespace
}  // namespace qk::http
