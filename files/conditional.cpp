/*
 * Decides from a request's conditional headers and a file's modification time whether to send the
 * file, answer that it is unchanged, or refuse. evaluatePreconditions tests the match headers
 * first and consults each date header only when its match header is absent or blank.
 * ifRangeAllowsRange is a separate question, asked about a Range header. Dates that do not parse
 * count as absent, except in If-Range, where they veto the range.
 */
#include "files/conditional.h"

#include <string>

#include "http/date.h"

namespace qk::http {

namespace {

bool ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

bool getOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// A header's value when it is present with something in it; a blank value counts
// as absent.
std::optional<std::string> listValue(const Request& r, std::string_view name) {
  if (!r.headers.has(name)) return std::nullopt;
  std::string v = r.headers.joined(name);
  if (trimOws(v).empty()) return std::nullopt;
  return v;
}

// The date of a header, or nullopt when it is absent or does not parse.
std::optional<int64_t> dateValue(const Request& r, std::string_view name) {
  const std::string_view* v = r.headers.get(name);
  if (v == nullptr) return std::nullopt;
  return parseHttpDate(*v);
}

// etagc of RFC 9110 section 8.8.3: "!", "#" to "~", and obs-text.
bool etagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7f); }

}  // namespace

// Each pass skips commas and blanks, then reads one element. For "a", * the first pass consumes
// the quoted tag and the second finds the star; for "a" * the missing comma ends the scan with
// false.
bool listHasStar(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto skipOws = [&] {
    while (i < n && ows(s[i])) ++i;
  };
  while (true) {
    while (i < n && (ows(s[i]) || s[i] == ',')) ++i;
    if (i == n) return false;
    if (s[i] == '*') {
      ++i;
      skipOws();
      // The star must stand alone as an element, so *x is refused.
      return i == n || s[i] == ',';
    }
    // A weak prefix must be followed directly by the opening quote.
    if (s.substr(i, 2) == "W/") i += 2;
    if (i == n || s[i] != '"') return false;
    ++i;
    while (i < n && s[i] != '"') {
      if (!etagChar(static_cast<unsigned char>(s[i]))) return false;
      ++i;
    }
    if (i == n) return false;
    ++i;
    skipOws();
    if (i < n && s[i] != ',') return false;
  }
}

bool notModifiedSince(const Request& r, std::optional<int64_t> modTime) {
  if (!modTime || !getOrHead(r)) return false;
  const std::optional<int64_t> since = dateValue(r, "If-Modified-Since");
  // Equal times count as unmodified: with a modification time of 1000, a date of 1000 gives true
  // and 999 gives false.
  return since && *modTime <= *since;
}

Precondition evaluatePreconditions(const Request& r, std::optional<int64_t> modTime) {
  // No entity tag is ever produced, so only "*" can satisfy If-Match.
  if (std::optional<std::string> im = listValue(r, "If-Match")) {
    if (!listHasStar(*im)) return Precondition::failed;
  } else if (modTime) {
    // Reached only without a usable If-Match, and, unlike If-Modified-Since, applied to every
    // method.
    const std::optional<int64_t> since = dateValue(r, "If-Unmodified-Since");
    if (since && *modTime > *since) return Precondition::failed;
  }
  if (std::optional<std::string> inm = listValue(r, "If-None-Match")) {
    // A list of tags can match nothing here, so the file is sent, and If-Modified-Since is ignored
    // even if it would have given 304.
    if (!listHasStar(*inm)) return Precondition::proceed;
    return getOrHead(r) ? Precondition::notModified : Precondition::failed;
  }
  return notModifiedSince(r, modTime) ? Precondition::notModified : Precondition::proceed;
}

bool ifRangeAllowsRange(const Request& r, std::optional<int64_t> modTime) {
  if (!getOrHead(r)) return true;
  const std::string_view* v = r.headers.get("If-Range");
  if (v == nullptr) return true;
  const std::string_view value = trimOws(*v);
  if (value.empty()) return true;
  // Both characters of W/ are tested because a date may also begin with W, as in "Wed, ".
  if (value.front() == '"' || value.substr(0, 2) == "W/") return false;
  const std::optional<int64_t> date = parseHttpDate(value);
  // Equality is required, not "no later than": a differing date in either direction means the
  // client's partial copy may belong to other content.
  return date && modTime && *date == *modTime;
}

}  // namespace qk::http
