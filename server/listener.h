// The server: listens on every local address at a port, accepts connections
// (retrying failed accepts with a growing pause), and serves each on its own
// coroutine over plain HTTP/1.x, or over TLS with HTTP/2 or HTTP/1.x by ALPN.
// serve() runs the io_context on one thread per core available to the process.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "http/http.h"

namespace qk::http {

struct ServeConfig {
  long long port = 8000;
  std::shared_ptr<const Handler> handler;
  SSL_CTX* tls = nullptr;  // TLS on when set; the server takes its own reference
};

// Serves until serving fails; returns why. Never returns while serving works.
Error serve(const ServeConfig& config);

// The first bytes of a plain HTTP request, as opposed to a TLS record.
bool looksLikePlainHttp(std::string_view first5);

}  // namespace qk::http
