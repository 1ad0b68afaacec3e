#include "files/ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace qk::http {
namespace {

using R = ByteRange;
using O = RangeOutcome;

TEST(Ranges, DecidesEachForm) {
  struct Case {
    const char* header;
    uint64_t size;
    O outcome;
    std::vector<R> ranges;
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, O::partial, {{0, 100}}},
      {"bytes=-100", 1000, O::partial, {{900, 100}}},                 // suffix
      {"bytes=900-", 1000, O::partial, {{900, 100}}},                 // open end
      {"bytes=0-99999", 1000, O::partial, {{0, 1000}}},               // end cut to the last byte
      {"bytes=-5000", 1000, O::partial, {{0, 1000}}},                 // suffix cut to the size
      {"bytes= 1 - 2 ,\t 5-6 ", 1000, O::partial, {{1, 2}, {5, 2}}},  // trimmed pieces
      {"bytes=500-999,0-1", 1000, O::partial, {{500, 500}, {0, 2}}},  // request order kept
      {"bytes=0-0,0-0", 1000, O::partial, {{0, 1}, {0, 1}}},          // not merged
      {"bytes=5000-,0-9", 1000, O::partial, {{0, 10}}},  // a dropped piece beside a good one
      {"bytes=,,0-1,,", 1000, O::partial, {{0, 2}}},     // empty pieces are skipped
      {"bytes=999-999", 1000, O::partial, {{999, 1}}},
      // Whole file.
      {"bytes=0-999,0-999", 1000, O::whole, {}},  // the sum is more than the file
      {"bytes=0-500,500-999", 1000, O::whole, {}},
      {"bytes=", 1000, O::whole, {}},  // nothing asked, nothing dropped
      {"bytes=0-", 0, O::whole, {}},   // an empty file cannot be overlapped
      {"bytes=-5", 0, O::whole, {}},
      // Not overlapping.
      {"bytes=5000-", 1000, O::noOverlap, {}},
      {"bytes=1000-1000", 1000, O::noOverlap, {}},
      {"bytes=-0", 1000, O::noOverlap, {}},        // a zero-length suffix selects nothing
      {"bytes=5000-abc", 1000, O::noOverlap, {}},  // dropped before its end is read
      // Malformed.
      {"items=0-1", 1000, O::invalid, {}},
      {"Bytes=0-1", 1000, O::invalid, {}},
      {"bytes=abc", 1000, O::invalid, {}},
      {"bytes=5-2", 1000, O::invalid, {}},
      {"bytes=-", 1000, O::invalid, {}},
      {"bytes=--5", 1000, O::invalid, {}},
      {"bytes=0--5", 1000, O::invalid, {}},
      {"bytes=+1-2", 1000, O::invalid, {}},
      {"bytes=1-+2", 1000, O::invalid, {}},
      {"bytes=0-1,x", 1000, O::invalid, {}},                  // one bad piece spoils the set
      {"bytes=99999999999999999999-", 1000, O::invalid, {}},  // beyond a file offset
      {"bytes=-99999999999999999999", 1000, O::invalid, {}},
  };
  for (const Case& c : cases) {
    RangeDecision d = parseRange(c.header, c.size);
    EXPECT_EQ(d.outcome, c.outcome) << c.header;
    EXPECT_EQ(d.ranges, c.ranges) << c.header;
  }
}

TEST(Ranges, LargeFilesAndOffsets) {
  const uint64_t size = (uint64_t{4} << 30) + 10;  // past 32 bits
  RangeDecision d = parseRange("bytes=-10", size);
  ASSERT_EQ(d.outcome, O::partial);
  EXPECT_EQ(d.ranges, (std::vector<R>{R{uint64_t{4} << 30, 10}}));
  EXPECT_EQ(d.ranges[0].last(), size - 1);
  d = parseRange("bytes=9223372036854775806-", uint64_t{9223372036854775807});
  ASSERT_EQ(d.outcome, O::partial);
  EXPECT_EQ(d.ranges[0].length, 1u);
}

TEST(Ranges, ManyRangesAreAnsweredWithTheWholeFile) {
  std::string header = "bytes=";
  for (size_t i = 0; i < kMaxRanges; ++i)
    header += std::to_string(i) + "-" + std::to_string(i) + ",";
  RangeDecision d = parseRange(header, 1 << 20);
  EXPECT_EQ(d.outcome, O::partial);
  EXPECT_EQ(d.ranges.size(), kMaxRanges);
  header += "5000-5000";
  d = parseRange(header, 1 << 20);
  EXPECT_EQ(d.outcome, O::whole);
  EXPECT_TRUE(d.ranges.empty());
  // A malformed piece after the limit still makes the header invalid.
  d = parseRange(header + ",x", 1 << 20);
  EXPECT_EQ(d.outcome, O::invalid);
}

}  // namespace
}  // namespace qk::http
