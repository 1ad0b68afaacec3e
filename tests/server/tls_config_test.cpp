// The server's TLS configuration: the loaders' texts, the start-up branch, the
// built-in pair's properties, and handshakes in memory (versions, ALPN, chain).
#include "server/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "certs/embedded_pair.h"
#include "fixture.h"

namespace qk::http {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

struct HandshakeResult {
  bool ok = false;
  std::string alpn;
  int version = 0;
  int peerChain = 0;  // certificates the server sent
  X509Ptr peer;       // the server's certificate as the client saw it
  bool serverH2 = false;
  int clientFailure = 0;  // the reason of the client's failed handshake (an alert received)
};

// Runs a client and a server handshake over a memory BIO pair. configure sets up
// the client's context before its SSL object is made.
HandshakeResult handshake(const TlsConfig& config, void (*configure)(SSL_CTX*)) {
  std::unique_ptr<SSL_CTX, SslCtxFree> clientCtx(SSL_CTX_new(TLS_client_method()));
  if (configure != nullptr) configure(clientCtx.get());
  std::unique_ptr<SSL, SslFree> client(SSL_new(clientCtx.get()));
  std::unique_ptr<SSL, SslFree> server(SSL_new(config.native()));
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
  SSL_set_bio(client.get(), clientBio, clientBio);
  SSL_set_bio(server.get(), serverBio, serverBio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  HandshakeResult r;
  bool clientDone = false, serverDone = false, failed = false;
  // A side that fails is done; the other goes on, so that the client reads the
  // alert the server sent.
  for (int round = 0; round < 50 && !(clientDone && serverDone); ++round) {
    for (auto [ssl, done] : {std::pair{client.get(), &clientDone}, {server.get(), &serverDone}}) {
      if (*done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          if (ssl == client.get()) r.clientFailure = ERR_GET_REASON(ERR_peek_last_error());
          ERR_clear_error();
          *done = failed = true;
        }
      }
    }
  }
  if (failed) return r;
  r.ok = clientDone && serverDone;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(client.get(), &proto, &len);
  if (proto != nullptr) r.alpn.assign(reinterpret_cast<const char*>(proto), len);
  r.version = SSL_version(client.get());
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
  r.peerChain = chain != nullptr ? sk_X509_num(chain) : 0;
  r.peer.reset(SSL_get1_peer_certificate(client.get()));
  r.serverH2 = negotiatedH2(server.get());
  return r;
}

void setAlpn(SSL_CTX* ctx, std::string_view wire) {
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size()));
}

X509Ptr embeddedCert() {
  std::string_view rest = embeddedCertPEM;
  auto block = nextPemBlock(rest);
  if (!block) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
}

// A temporary directory with a way to put files into it.
class TempDir : public testing::TempDir {
 public:
  std::string file(const std::string& name, std::string_view content) const {
    std::string p = *this / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

// What the build guarantees of any pair, its own or one given with QK_CERT_PEM
// and QK_KEY_PEM: PEM text with LF line ends and no final line break, a
// certificate first, and a key that belongs to it.
TEST(TlsEmbeddedPairTest, IsPemTextOfAMatchingPair) {
  EXPECT_TRUE(embeddedCertPEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(embeddedCertPEM.ends_with("\n-----END CERTIFICATE-----"));
  EXPECT_TRUE(embeddedKeyPEM.ends_with("PRIVATE KEY-----"));
  EXPECT_EQ(embeddedCertPEM.find('\r'), std::string_view::npos);
  EXPECT_EQ(embeddedKeyPEM.find('\r'), std::string_view::npos);
  ASSERT_TRUE(embeddedCert());
  Result<KeyPair> pair = buildKeyPair(embeddedCertPEM, embeddedKeyPEM);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(X509_cmp(pair->chain.front().get(), embeddedCert().get()), 0);
}

// The pair certs/CMakeLists.txt generates when the build is given none. A build
// with its own pair has nothing of this to check.
TEST(TlsEmbeddedPairTest, GeneratedPairHasTheGeneratorsShape) {
  if (!QK_BUILTIN_PAIR_GENERATED)
    GTEST_SKIP() << "the built-in pair came from QK_CERT_PEM and QK_KEY_PEM, not the generator";
  // Unencrypted PKCS#8.
  EXPECT_TRUE(embeddedKeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(embeddedKeyPEM.ends_with("\n-----END PRIVATE KEY-----"));

  X509Ptr cert = embeddedCert();
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // Names in this order: DNS localhost, DNS ::1, IP 127.0.0.1.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
  auto text = [&](int i, int type) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    EXPECT_EQ(gn->type, type);
    const ASN1_STRING* s = type == GEN_DNS ? gn->d.dNSName : gn->d.iPAddress;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       ASN1_STRING_length(s));
  };
  EXPECT_EQ(text(0, GEN_DNS), "localhost");
  EXPECT_EQ(text(1, GEN_DNS), "::1");
  EXPECT_EQ(text(2, GEN_IPADD), std::string("\x7f\x00\x00\x01", 4));
  GENERAL_NAMES_free(names);

  // Key usage not critical; extended key usage server and client authentication.
  int critical = -1;
  auto* usage = static_cast<ASN1_BIT_STRING*>(
      X509_get_ext_d2i(cert.get(), NID_key_usage, &critical, nullptr));
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(critical, 0);
  ASN1_BIT_STRING_free(usage);
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()),
            static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

  // 30 years of 365 days.
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  EXPECT_EQ(days, 10950);
  EXPECT_EQ(seconds, 0);

  // RSA of 2048 bits, which the default security level accepts.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
}

TEST(TlsConfigTest, EmbeddedConfigServesTheBuiltInCertificate) {
  Result<TlsConfig> config = loadEmbeddedTLS();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(config->native()), TLS1_2_VERSION);
  HandshakeResult r = handshake(*config, nullptr);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.version, TLS1_3_VERSION);
  ASSERT_TRUE(r.peer);
  X509Ptr cert = embeddedCert();
  EXPECT_EQ(X509_cmp(r.peer.get(), cert.get()), 0);
  EXPECT_EQ(r.alpn, "");  // no ALPN offered, none chosen: HTTP/1.x
}

TEST(TlsConfigTest, AlpnPrefersH2ThenHttp11) {
  Result<TlsConfig> config = loadEmbeddedTLS();
  ASSERT_TRUE(config);
  struct Case {
    const char* why;
    void (*configure)(SSL_CTX*);
    std::string alpn;
  };
  const Case cases[] = {
      {"h2 wins by server preference though offered last",
       [](SSL_CTX* c) { setAlpn(c, std::string_view("\x08http/1.1\x02h2", 12)); }, "h2"},
      {"http/1.1 only", [](SSL_CTX* c) { setAlpn(c, "\x08http/1.1"); }, "http/1.1"},
  };
  for (const Case& c : cases) {
    HandshakeResult r = handshake(*config, c.configure);
    ASSERT_TRUE(r.ok) << c.why;
    EXPECT_EQ(r.alpn, c.alpn) << c.why;
    EXPECT_EQ(r.serverH2, c.alpn == "h2") << c.why;
  }
}

TEST(TlsConfigTest, AClientOfferingOnlyOtherProtocolsGetsTheNoApplicationProtocolAlert) {
  Result<TlsConfig> config = loadEmbeddedTLS();
  ASSERT_TRUE(config);
  const std::pair<const char*, void (*)(SSL_CTX*)> cases[] = {
      {"TLS 1.3", [](SSL_CTX* c) { setAlpn(c, "\x06spdy/3\x02h3"); }},
      {"TLS 1.2",
       [](SSL_CTX* c) {
         setAlpn(c,
                 "\x03"
                 "foo");
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
       }},
  };
  for (const auto& [why, configure] : cases) {
    HandshakeResult r = handshake(*config, configure);
    EXPECT_FALSE(r.ok) << why;
    EXPECT_EQ(r.clientFailure, SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) << why;
  }
}

TEST(TlsConfigTest, TlsVersionsFromOneTwoUp) {
  Result<TlsConfig> config = loadEmbeddedTLS();
  ASSERT_TRUE(config);
  HandshakeResult tls12 =
      handshake(*config, [](SSL_CTX* c) { SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION); });
  ASSERT_TRUE(tls12.ok);
  EXPECT_EQ(tls12.version, TLS1_2_VERSION);
  // A client limited to TLS 1.1 (its own security level lowered so it even tries).
  HandshakeResult tls11 = handshake(*config, [](SSL_CTX* c) {
    SSL_CTX_set_security_level(c, 0);
    SSL_CTX_set_cipher_list(c, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
  });
  EXPECT_FALSE(tls11.ok);
}

TEST(TlsConfigTest, FilePairSendsItsChain) {
  // The exported single-file form serves as both inputs, and a chain goes out whole.
  TempDir dir;
  std::string pem = std::string(embeddedCertPEM) + "\n" + std::string(embeddedKeyPEM) + "\n";
  std::string both = dir.file("both.pem", pem);
  Result<TlsConfig> single = loadFileTLS(both, both);
  ASSERT_TRUE(single) << single.error().message();
  HandshakeResult r = handshake(*single, nullptr);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.peerChain, 1);

  std::string chain = dir.file(
      "chain.pem", std::string(embeddedCertPEM) + "\n" + std::string(embeddedCertPEM) + "\n");
  Result<TlsConfig> withChain = loadFileTLS(chain, both);
  ASSERT_TRUE(withChain) << withChain.error().message();
  EXPECT_EQ(handshake(*withChain, nullptr).peerChain, 2);
}

TEST(TlsConfigTest, LoaderAndStartUpTexts) {
  TempDir dir;
  std::string crt = dir.file("my.crt", std::string(embeddedCertPEM) + "\n");
  std::string key = dir.file("my.key", std::string(embeddedKeyPEM) + "\n");
  std::string missing = dir.path() + "/missing.crt";
  Result<KeyPair> switched = buildKeyPair(embeddedKeyPEM, embeddedCertPEM);
  ASSERT_FALSE(switched);
  const std::string switchedCause = switched.error().message();
  struct Case {
    const char* why;
    std::string cert, key;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"built-in pair", "", "", ""},
      {"the user's pair", crt, key, ""},
      {"only -cert", crt, "", "both -cert and -key are required when either is given"},
      {"only -key", "", key, "both -cert and -key are required when either is given"},
      {"missing certificate file", missing, key,
       "TLS setup failed: load cert/key (" + missing + ", " + key + "): open " + missing +
           ": no such file or directory"},
      {"missing key file, certificate read first", crt, missing,
       "TLS setup failed: load cert/key (" + crt + ", " + missing + "): open " + missing +
           ": no such file or directory"},
      {"a directory as certificate", dir.path(), key,
       "TLS setup failed: load cert/key (" + dir.path() + ", " + key + "): read " + dir.path() +
           ": is a directory"},
      {"files switched (the cause is the pair builder's text, tested in certs/pem_test)", key, crt,
       "TLS setup failed: load cert/key (" + key + ", " + crt + "): " + switchedCause},
  };
  for (const Case& c : cases) {
    Result<TlsConfig> config = tlsConfigFromFlags(c.cert, c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(config) << c.why << ": " << config.error().message();
    } else {
      ASSERT_FALSE(config) << c.why;
      EXPECT_EQ(config.error().message(), c.want) << c.why;
    }
  }
  // The loader's own error keeps its cause below the context.
  Result<TlsConfig> swapped = loadFileTLS(key, crt);
  ASSERT_FALSE(swapped);
  ASSERT_NE(swapped.error().cause(), nullptr);
  EXPECT_TRUE(swapped.error().cause()->message().starts_with("tls: "));
}

}  // namespace
}  // namespace qk::http
