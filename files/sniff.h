// Content sniffing: the media type of a file of unknown type from its first bytes,
// by the signature tables of the WHATWG MIME Sniffing standard (with fonts and
// WebAssembly) and its text-or-binary rule. Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qk::http {

// How many leading bytes of a file sniffing looks at.
inline constexpr size_t kSniffLength = 512;

// The media type for data, the first bytes of a file (at most kSniffLength are
// looked at). Always a type: "application/octet-stream" when nothing else fits.
std::string_view sniffContentType(std::string_view data);

// How many leading bytes settle the type of most files (every fixed signature
// fits in them, and binary files mostly show a control byte among them).
inline constexpr size_t kSniffPrefixLength = 64;

// The type sniffContentType gives for a file that starts with prefix (at least
// kSniffPrefixLength bytes) and goes on beyond it, when prefix alone settles it;
// nullopt when the bytes after prefix may change the answer (text so far, markup
// after whitespace, an MP4 box or an EBML header that reaches further).
std::optional<std::string_view> sniffSettledByPrefix(std::string_view prefix);

}  // namespace qk::http
