// The Range parser against a file size taken from the first eight bytes. Checks
// that a partial reply only names bytes inside the file, never empty ranges, and
// never more ranges than the limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "files/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t fileSize = 0;
  if (size >= 8) {
    std::memcpy(&fileSize, data, 8);
    data += 8;
    size -= 8;
  }
  // Small sizes are where the edges are; keep most of them small.
  if (fileSize & 1) fileSize >>= 40;
  std::string_view header(reinterpret_cast<const char*>(data), size);
  qk::http::RangeDecision d = qk::http::parseRange(header, fileSize);
  if (d.outcome == qk::http::RangeOutcome::partial) {
    if (d.ranges.empty() || d.ranges.size() > qk::http::kMaxRanges) std::abort();
    for (const qk::http::ByteRange& b : d.ranges) {
      if (b.length == 0 || b.start >= fileSize || b.length > fileSize - b.start) std::abort();
    }
  } else if (!d.ranges.empty() && d.outcome != qk::http::RangeOutcome::partial) {
    // Only a partial reply carries ranges.
    std::abort();
  }
  return 0;
}
