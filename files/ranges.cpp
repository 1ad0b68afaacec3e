#include "files/ranges.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace qk::http {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A non-empty run of decimal digits that fits a signed 64-bit file offset.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

enum class Piece { range, dropped, invalid };

// One range-spec of the set. A range that cannot overlap the file is dropped: a
// first byte at or past the end, or a suffix of length 0 (RFC 9110 section
// 14.1.1 counts both as unsatisfiable).
Piece parsePiece(std::string_view piece, uint64_t size, ByteRange& out) {
  const size_t dash = piece.find('-');
  if (dash == std::string_view::npos) return Piece::invalid;
  const std::string_view startText = trim(piece.substr(0, dash));
  const std::string_view endText = trim(piece.substr(dash + 1));
  if (startText.empty()) {
    const std::optional<uint64_t> n = decimal(endText);
    if (!n) return Piece::invalid;
    const uint64_t length = std::min(*n, size);
    if (length == 0) return Piece::dropped;
    out = ByteRange{size - length, length};
    return Piece::range;
  }
  const std::optional<uint64_t> start = decimal(startText);
  if (!start) return Piece::invalid;
  if (*start >= size) return Piece::dropped;
  uint64_t last = size - 1;
  if (!endText.empty()) {
    const std::optional<uint64_t> end = decimal(endText);
    if (!end || *end < *start) return Piece::invalid;
    last = std::min(*end, last);
  }
  out = ByteRange{*start, last - *start + 1};
  return Piece::range;
}

}  // namespace

RangeDecision parseRange(std::string_view header, uint64_t size) {
  RangeDecision d;
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) {
    d.outcome = RangeOutcome::invalid;
    return d;
  }
  std::string_view rest = header.substr(kUnit.size());
  bool dropped = false;
  size_t count = 0;
  uint64_t sum = 0;
  bool sumTooLarge = false;
  // Every piece is checked, so that a malformed one anywhere gives 416, but at
  // most kMaxRanges are kept.
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      ByteRange r;
      switch (parsePiece(piece, size, r)) {
        case Piece::invalid:
          d.outcome = RangeOutcome::invalid;
          d.ranges.clear();
          return d;
        case Piece::dropped:
          dropped = true;
          break;
        case Piece::range:
          ++count;
          if (count <= kMaxRanges) d.ranges.push_back(r);
          // Each length is at most size, so this never overflows before the flag.
          if (!sumTooLarge) {
            sum += r.length;
            sumTooLarge = sum > size;
          }
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count == 0) {
    // Only an empty file, which no range can overlap, is sent whole then.
    d.outcome = dropped && size > 0 ? RangeOutcome::noOverlap : RangeOutcome::whole;
    return d;
  }
  if (sumTooLarge || count > kMaxRanges) {
    d.ranges.clear();
    d.outcome = RangeOutcome::whole;
    return d;
  }
  d.outcome = RangeOutcome::partial;
  return d;
}

}  // namespace qk::http
