#include "server/chain.h"

namespace qk::http {

void corsWrap::handle(Response& w, const Request& r) const {
  HeaderMap& hdr = w.header();
  hdr.set("Access-Control-Allow-Origin", "*");
  hdr.set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, PUT, DELETE");
  hdr.set("Access-Control-Allow-Headers", "*");
  hdr.set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
  if (!cache) {
    hdr.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    hdr.set("Pragma", "no-cache");
    hdr.set("Expires", "0");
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
