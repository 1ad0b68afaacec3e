// The HTTP/1.0 and HTTP/1.1 transport: reads requests with Beast's parser into our
// Request, runs the handler, and frames and sends the Response (sendfile for file
// regions on plain TCP). One coroutine per connection; a connection's state is
// owned by its coroutine alone.
#pragma once

#include <string>

#include "http/http.h"
#include "server/io_types.h"
#include "server/tls_stream.h"

namespace qk::http {

// Serves requests on the connection until the peer closes, an error occurs, or
// the exchange asks for the connection to close.
Task<void> serveHttp1(TcpSocket& socket, const Handler& handler);
Task<void> serveHttp1(TlsStream& stream, const Handler& handler);

// Appends the status line and header block of w (ending in the empty line) to out.
// connection is the value of a "Connection" header to add, or empty for none.
void renderHead(std::string& out, const Response& w, int versionMinor, std::string_view connection);

}  // namespace qk::http
