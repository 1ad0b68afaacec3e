// The "Range" header of a file request: parsing a bytes range set against the
// file's size, and the decision between a partial reply, the whole file and a 416.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qk::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;  // never 0
  uint64_t last() const { return start + length - 1; }
  bool operator==(const ByteRange&) const = default;
};

enum class RangeOutcome {
  whole,      // ignore the header: send the whole file with 200
  partial,    // send `ranges` with 206
  invalid,    // 416 "invalid range"
  noOverlap,  // 416 "invalid range: failed to overlap", Content-Range "bytes */size"
};

struct RangeDecision {
  RangeOutcome outcome = RangeOutcome::whole;
  std::vector<ByteRange> ranges;  // in the order of the request, for `partial`
};

// More ranges than this in one request are answered with the whole file: each
// range costs a multipart part in memory, and no player asks for so many.
inline constexpr size_t kMaxRanges = 1000;

// Decides the reply to a "Range" header value for a file of `size` bytes.
RangeDecision parseRange(std::string_view header, uint64_t size);

}  // namespace qk::http
