// The first link of the handler chain: corsWrap, which puts the CORS and no-cache
// headers on every response and answers the OPTIONS preflight. Immutable;
// thread-safe.
#pragma once

#include <memory>
#include <string>

#include "http/http.h"

namespace qk::http {

class corsWrap final : public Handler {
 public:
  corsWrap(std::shared_ptr<const Handler> next, bool allowCache);
  void handle(Response& w, const Request& r) const override;
  // Reads no field itself (only the method).
  RequestFields fieldsRead() const override { return h->fieldsRead(); }
  // The fields added here are in the kept answer already.
  bool answerAgain(const Request& r, const ReplyBasis& basis, Response& w) const override {
    return r.method != "OPTIONS" && h->answerAgain(r, basis, w);
  }

  const std::shared_ptr<const Handler> h;
  const bool cache;  // true allows caching; false adds the no-cache headers

 private:
  const FieldBlock fields_;  // what every response gets
};

}  // namespace qk::http
