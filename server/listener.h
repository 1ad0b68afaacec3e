// The server: listens on every local address at a port, accepts connections
// (retrying failed accepts with a growing pause), and serves each on its own
// coroutine over plain HTTP/1.x, or over TLS with HTTP/2 or HTTP/1.x by ALPN.
// serve() runs one thread per core available to the process, each with an event
// loop and a handler chain of its own.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace qk::http {

struct ServeConfig {
  long long port = 8000;
  // The handler chain of each serving thread: one thread each (usableCores()
  // of them, as a rule).
  std::vector<std::shared_ptr<const Handler>> handlers;
  SSL_CTX* tls = nullptr;  // TLS on when set; the server takes its own reference
};

// How many serving threads to run: one per core the process may use
// (usableCores()), as far as its descriptor limit leaves room for them: each
// thread's event loop and caches hold a few descriptors of their own, and
// connections need the rest, so each thread is given 64 of the limit. At least 1.
unsigned servingThreads();

// Serves until serving fails; returns why. Never returns while serving works.
Error serve(const ServeConfig& config);

// The first bytes of a plain HTTP request, as opposed to a TLS record.
bool looksLikePlainHttp(std::string_view first5);

}  // namespace qk::http
