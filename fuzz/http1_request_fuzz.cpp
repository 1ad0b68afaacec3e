// The HTTP/1 request head through the server's parser adapter, fed in two pieces
// split where the first byte says (as a socket may deliver it), then the path
// decoding of the target. Checks the Request the parser leaves behind.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "server/http1_parser.h"

namespace {

// Feeds bytes to the parser as Beast's read loop does: put() consumes what it
// can; the rest waits for more input. False once the parser reports an error.
bool feed(qk::http::RequestParser& p, std::string& pending, std::string_view more) {
  pending.append(more);
  while (!pending.empty() && !p.is_done()) {
    boost::beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    if (ec == boost::beast::http::error::need_more) return true;
    if (ec) return false;
    pending.erase(0, used);
    if (used == 0) return true;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  qk::http::Request r;
  qk::http::RequestParser p(r);
  p.eager(true);
  std::string pending;
  bool ok = feed(p, pending, in.substr(0, split)) && feed(p, pending, in.substr(split));
  if (ok && p.is_header_done()) {
    // A parsed target is the asterisk form, a path from the root, or no path at all
    // (authority and opaque forms).
    if (!r.path.empty() && r.path != "*" && r.path.front() != '/') std::abort();
    if (r.versionMajor < 0 || r.versionMinor < 0 || r.versionMinor > 9) std::abort();
  }

  // Decoding and the default escaping: escaping a decoded path and decoding it
  // again gives the same bytes.
  std::string decoded;
  if (qk::http::unescapePath(in, decoded)) {
    std::string again;
    if (!qk::http::unescapePath(qk::http::escapePath(decoded), again) || again != decoded)
      std::abort();
  }
  qk::http::Request t;
  (void)qk::http::parseTarget(in, false, t);
  (void)qk::http::parseTarget(in, true, t);
  return 0;
}
