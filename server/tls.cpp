#include "server/tls.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "certs/embedded_pair.h"

namespace qk::http {
namespace {

// ALPN by server preference: the first of our protocols that the client offers.
// A client that offers only others is refused with the no_application_protocol
// alert (RFC 7301, 3.2); OpenSSL calls this only when the client offers ALPN, so
// one that offers none still completes the handshake and speaks HTTP/1.1.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr std::string_view kOurs[] = {"h2", "http/1.1"};
  for (std::string_view ours : kOurs) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (len == 0 || i + 1 + len > inlen) break;  // malformed list: refused
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == ours) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

Result<TlsConfig> makeTlsConfig(KeyPair pair) {
  if (pair.chain.empty() || !pair.key) return Error("tls: no certificate or key");
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return Error("tls: " + opensslReason("cannot create context"));
  // The Asio context owns raw from here on, also on the error paths below.
  auto ctx = std::make_shared<boost::asio::ssl::context>(raw);

  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // HTTP/2 forbids renegotiation (RFC 9113 section 9.2.1), and HTTP/1.x has no use for it.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
  // The security level may refuse a weak key or signature; say so in OpenSSL's words.
  if (SSL_CTX_use_certificate(raw, pair.chain.front().get()) != 1) {
    return Error("tls: " + opensslReason("certificate refused"));
  }
  // Entry 0 is the server's own certificate, set above. The add1 call takes its own reference, so
  // pair may release these on return.
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(raw, pair.chain[i].get()) != 1) {
      return Error("tls: " + opensslReason("chain certificate refused"));
    }
  }
  // The certificate must be set by now, since the key is checked against it.
  if (SSL_CTX_use_PrivateKey(raw, pair.key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1) {
    return Error("tls: " + opensslReason("private key refused"));
  }
  SSL_CTX_set_alpn_select_cb(raw, selectAlpn, nullptr);
  return TlsConfig(std::move(ctx));
}

Result<TlsConfig> loadEmbeddedTLS() {
  Result<KeyPair> pair = buildKeyPair(embeddedCertPEM, embeddedKeyPEM);
  if (!pair) return Error::wrap("parse embedded cert: ", pair.error());
  Result<TlsConfig> config = makeTlsConfig(std::move(*pair));
  if (!config) return Error::wrap("parse embedded cert: ", config.error());
  return config;
}

Result<TlsConfig> loadFileTLS(std::string_view certPath, std::string_view keyPath) {
  std::string context = "load cert/key (";
  context.append(certPath).append(", ").append(keyPath).append("): ");
  Result<std::string> certPEM = readWholeFile(certPath);
  if (!certPEM) return Error::wrap(context, certPEM.error());
  Result<std::string> keyPEM = readWholeFile(keyPath);
  if (!keyPEM) return Error::wrap(context, keyPEM.error());
  Result<KeyPair> pair = buildKeyPair(*certPEM, *keyPEM);
  if (!pair) return Error::wrap(context, pair.error());
  Result<TlsConfig> config = makeTlsConfig(std::move(*pair));
  if (!config) return Error::wrap(context, config.error());
  return config;
}

Result<TlsConfig> tlsConfigFromFlags(std::string_view certPath, std::string_view keyPath) {
  // One path alone is an error, so a forgotten flag never falls back to the embedded pair.
  if (certPath.empty() != keyPath.empty()) {
    return Error("both -cert and -key are required when either is given");
  }
  Result<TlsConfig> config = certPath.empty() ? loadEmbeddedTLS() : loadFileTLS(certPath, keyPath);
  if (!config) return Error::wrap("TLS setup failed: ", config.error());
  return config;
}

bool negotiatedH2(const SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // With nothing negotiated proto is null, and the zero length gives an empty view, unequal to h2.
  return std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2";
}

}  // namespace qk::http
