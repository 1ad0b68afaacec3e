/*
 * Hands TLS connections to the connection loop template.
 */
#include "server/http2.h"

#include "server/http2_connection.h"

namespace qk::http {

Task<void> serveHttp2(TlsStream& stream, const Handler& handler) {
  // Without the explicit template argument, this overload would call itself.
  return serveHttp2<TlsStream>(stream, handler);
}

}  // namespace qk::http
