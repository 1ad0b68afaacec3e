// TLS set-up: PEM block scanning, building a certificate/key pair with the failure
// texts users see, and the server's TLS configuration (the pair, TLS 1.2 minimum,
// ALPN "h2" then "http/1.1"). All functions are thread-safe; a TlsConfig is built
// once at start-up and then only read, shared by every connection.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qk {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// One decoded PEM block (RFC 7468): the label between "BEGIN " and "-----", and
// the base64 body decoded. Header lines ("Proc-Type: ...") are skipped.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// The next well-formed PEM block in rest; rest is advanced past it. A BEGIN line
// counts only at the start of a line; a block with a malformed body or a missing
// or different END line is passed over. nullopt (and rest emptied) when no block
// is left.
std::optional<PemBlock> nextPemBlock(std::string_view& rest);

// A certificate chain (leaf first) with the private key of the leaf.
struct KeyPair {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// Builds a pair from certificate PEM text and key PEM text. The certificate input
// contributes every CERTIFICATE block in order; the key input its first block
// typed "PRIVATE KEY" or "... PRIVATE KEY", holding an unencrypted PKCS#1 RSA,
// PKCS#8 (RSA, ECDSA, Ed25519) or SEC 1 EC key; the leaf's public key must be the
// key's. Failures carry the "tls: ..." texts users see (or "x509: ..." for a
// certificate that does not parse).
Result<KeyPair> buildKeyPair(std::string_view certPEM, std::string_view keyPEM);

// The server's TLS configuration. Copies share one context; connections create
// their SSL objects from it (context() for Asio streams, native() for OpenSSL).
class TlsConfig {
 public:
  explicit TlsConfig(std::shared_ptr<boost::asio::ssl::context> ctx) : ctx_(std::move(ctx)) {}
  boost::asio::ssl::context& context() const { return *ctx_; }
  SSL_CTX* native() const { return ctx_->native_handle(); }

 private:
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

// The configuration for a built pair: the chain and key, TLS 1.2 to 1.3, ALPN by
// server preference ("h2", then "http/1.1"; a client offering neither completes
// the handshake without ALPN), kernel TLS where OpenSSL and the kernel have it,
// no renegotiation, and OpenSSL's defaults for ciphers, groups and resumption.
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

}  // namespace qk
