// The first links of the handler chain: corsWrap (CORS and no-cache headers on
// every response, the OPTIONS preflight) and the prefix-stripping handler that
// passes requests on with their leading "/" removed. Immutable; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "http/http.h"

namespace qk::http {

class corsWrap final : public Handler {
 public:
  corsWrap(std::shared_ptr<const Handler> next, bool allowCache);
  void handle(Response& w, const Request& r) const override;

  const std::shared_ptr<const Handler> h;
  const bool cache;  // true allows caching; false adds the no-cache headers

 private:
  const FieldBlock fields_;  // what every response gets
};

// The prefix-stripping link for "/": a request whose path (and raw path, if any)
// begins with "/" goes on to the file handler, which resolves it below its root;
// targets without a leading "/" ("*", authority and opaque forms) get the plain 404.
class StripPrefix final : public Handler {
 public:
  explicit StripPrefix(std::shared_ptr<const Handler> next) : next_(std::move(next)) {}
  void handle(Response& w, const Request& r) const override;

 private:
  std::shared_ptr<const Handler> next_;
};

}  // namespace qk::http
