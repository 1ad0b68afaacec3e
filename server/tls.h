// The server's TLS configuration (a certificate/key pair, TLS 1.2 minimum, ALPN
// "h2" then "http/1.1") from the built-in pair or the user's files. Thread-safe;
// a TlsConfig is built once at start-up and then only read, shared by every
// connection.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "certs/pem.h"

namespace qk::http {

// The server's TLS configuration. Copies share one context; connections create
// their SSL objects from it (native()).
class TlsConfig {
 public:
  explicit TlsConfig(std::shared_ptr<boost::asio::ssl::context> ctx) : ctx_(std::move(ctx)) {}
  SSL_CTX* native() const { return ctx_->native_handle(); }

 private:
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

// The configuration for a built pair: the chain and key, TLS 1.2 to 1.3, ALPN by
// server preference ("h2", then "http/1.1"; a client offering only others is
// refused with the no_application_protocol alert, one offering none completes
// the handshake without ALPN), no renegotiation, and OpenSSL's defaults for
// ciphers, groups and resumption.
Result<TlsConfig> makeTlsConfig(KeyPair pair);

// The configuration of the built-in pair; failures read "parse embedded cert: <cause>".
Result<TlsConfig> loadEmbeddedTLS();

// The configuration of the user's pair, reading both files whole (a relative path
// is taken from the working directory); failures read
// "load cert/key (<certPath>, <keyPath>): <cause>", where a file that cannot be
// read gives "open <path>: <system text>" or "read <path>: <system text>".
Result<TlsConfig> loadFileTLS(std::string_view certPath, std::string_view keyPath);

// Start-up's TLS branch for the -cert and -key values as typed, with TLS on. The
// error's message is the whole fatal text: "both -cert and -key are required when
// either is given", or "TLS setup failed: <cause>".
Result<TlsConfig> tlsConfigFromFlags(std::string_view certPath, std::string_view keyPath);

// True when the handshake on ssl chose HTTP/2 by ALPN.
bool negotiatedH2(const SSL* ssl);

}  // namespace qk::http
