// Content sniffing: the media type of a file of unknown type from its first bytes,
// by the signature tables of the WHATWG MIME Sniffing standard (with fonts and
// WebAssembly) and its text-or-binary rule. Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace qk::http {

// How many leading bytes of a file sniffing looks at.
inline constexpr size_t kSniffLength = 512;

// The media type for data, the first bytes of a file (at most kSniffLength are
// looked at). Always a type: "application/octet-stream" when nothing else fits.
std::string_view sniffContentType(std::string_view data);

}  // namespace qk::http
