// HTTP date parsing and the conditional-header evaluation. The input is split at
// NUL bytes into a method, header values (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range, Range) and is also parsed
// whole as a date. A parsed date must survive formatting and parsing again.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/conditional.h"
#include "http/date.h"
#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::optional<int64_t> t = qk::http::parseHttpDate(in, 2024);
  // Years 1 to 9999 are what the fixed form can write back.
  if (t && *t >= -62135596800 && *t <= 253402300799) {
    std::string text = qk::http::formatHttpDate(static_cast<time_t>(*t));
    std::optional<int64_t> again = qk::http::parseHttpDate(text, 2024);
    if (!again || *again != *t) std::abort();
  }
  (void)qk::http::listHasStar(in);

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    parts.push_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  static const char* const kNames[] = {
      "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "Range"};
  qk::http::Request r;
  r.method = parts.size() > 1 ? std::string(parts[0]) : "GET";
  for (size_t i = 1; i < parts.size(); ++i) r.headers.add(kNames[(i - 1) % 6], parts[i]);
  for (std::optional<int64_t> mod :
       {std::optional<int64_t>(), std::optional<int64_t>(784111777), t}) {
    (void)qk::http::evaluatePreconditions(r, mod);
    (void)qk::http::notModifiedSince(r, mod);
    (void)qk::http::ifRangeAllowsRange(r, mod);
  }
  return 0;
}
