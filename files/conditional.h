// The conditional request headers of RFC 9110 section 13 for files that have a
// modification time and never an entity tag: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/http.h"

namespace qk::http {

enum class Precondition {
  proceed,      // send the file
  notModified,  // 304
  failed,       // 412, no body
};

// modTime below is the modification time cut to whole seconds, or nullopt when
// the file has none worth comparing (the zero time or exactly the Unix epoch).

// The four preconditions, in the order RFC 9110 section 13.2.2 evaluates them.
Precondition evaluatePreconditions(const Request& r, std::optional<int64_t> modTime);

// The If-Modified-Since test alone: true when a GET or HEAD carries a date that
// the modification time is not after.
bool notModifiedSince(const Request& r, std::optional<int64_t> modTime);

// False when "If-Range" vetoes the "Range" header: for GET and HEAD, an entity
// tag always does, and a date unless it equals the modification time.
bool ifRangeAllowsRange(const Request& r, std::optional<int64_t> modTime);

// True when an element "*" comes before the end of the list and before any
// element that is not a well-formed entity tag (an If-Match / If-None-Match value).
bool listHasStar(std::string_view list);

}  // namespace qk::http
