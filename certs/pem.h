// PEM blocks and certificate/key pairs: scanning PEM text (RFC 7468) and building
// a certificate chain with its private key, with the failure texts users see.
// OpenSSL's crypto library only; thread-safe.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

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

// OpenSSL's reason for its last failure (its error queue is emptied), or
// fallback when it gives none.
std::string opensslReason(std::string_view fallback);

}  // namespace qk
