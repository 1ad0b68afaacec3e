// The HTTP/2 transport: runs an Http2Session over a connected TLS stream (after
// ALPN chose "h2"; server/http2_connection.h serves any other stream), reading and
// writing at the same time so that a peer that does not read cannot stop us
// reading its frames.
// One coroutine per connection; the connection's state belongs to it alone.
#pragma once

#include "http/http.h"
#include "server/io_types.h"
#include "server/tls_stream.h"

namespace qk::http {

// Serves HTTP/2 on the stream until the peer closes it, the session ends (GOAWAY
// both ways, or a protocol error answered with GOAWAY), or I/O fails. The stream
// must be connected, and for TLS handshaken; the caller closes it afterwards.
// Does not throw.
Task<void> serveHttp2(TlsStream& stream, const Handler& handler);

}  // namespace qk::http
