#include "server/chain.h"

namespace qk::http {

void corsWrap::handle(Response& w, const Request& r) const {
  HeaderMap& hdr = w.header();
  // On a fresh response (as the transports hand it over) there is nothing to
  // replace, so the fields are added without looking for earlier ones.
  const bool fresh = hdr.empty();
  auto put = [&](std::string_view name, std::string_view value) {
    if (fresh)
      hdr.add(name, value);
    else
      hdr.set(name, value);
  };
  put("Access-Control-Allow-Origin", "*");
  put("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, PUT, DELETE");
  put("Access-Control-Allow-Headers", "*");
  put("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
  if (!cache) {
    put("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    put("Pragma", "no-cache");
    put("Expires", "0");
  }
  // The preflight: exactly "OPTIONS", whatever the path.
  if (r.method == "OPTIONS") {
    w.writeStatus(204);
    return;
  }
  h->handle(w, r);
}

void StripPrefix::handle(Response& w, const Request& r) const {
  const bool pathHasSlash = !r.path.empty() && r.path.front() == '/';
  const bool rawOk = r.rawPath.empty() || r.rawPath.front() == '/';
  if (!pathHasSlash || !rawOk) {
    plainError(w, 404, "404 page not found");
    return;
  }
  // The file handler roots every path it is given at "/" again, so the request
  // goes on as it is: stripping and restoring the slash would copy the whole
  // request for nothing on every call.
  next_->handle(w, r);
}

}  // namespace qk::http
