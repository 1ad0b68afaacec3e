#include "http/chain.h"

namespace qk::http {

namespace {

// The CORS fields; with caching forbidden, the last three as well.
constexpr FieldBlock::NameValue kCorsFields[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, PUT, DELETE"},
    {"Access-Control-Allow-Headers", "*"},
    {"Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges"},
    {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"},
    {"Pragma", "no-cache"},
    {"Expires", "0"},
};

}  // namespace

corsWrap::corsWrap(std::shared_ptr<const Handler> next, bool allowCache)
    : h(std::move(next)),
      cache(allowCache),
      fields_(std::span(kCorsFields, allowCache ? 4 : std::size(kCorsFields))) {}

void corsWrap::handle(Response& w, const Request& r) const {
  HeaderMap& hdr = w.header();
  // On a fresh response (as the transports hand it over) there is nothing to
  // replace, so the fields go in as one block; otherwise each replaces its name.
  if (hdr.empty()) {
    hdr.add(fields_);
  } else {
    for (size_t i = 0; i < fields_.size(); ++i) hdr.set(fields_.name(i), fields_.value(i));
  }
  // The preflight: exactly "OPTIONS", whatever the path.
  if (r.method == "OPTIONS") {
    w.writeStatus(204);
    return;
  }
  h->handle(w, r);
}

}  // namespace qk::http
