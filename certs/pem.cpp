/*
 * Turns PEM text into a certificate chain and its matching private key. nextPemBlock cuts labelled
 * blocks out of the text and decodes their base64; buildKeyPair sorts the blocks by label, hands
 * the DER bytes to OpenSSL through parsePrivateKey and parseCertificate, and compares the leaf's
 * public key with the private key. The first step that fails decides the error text. OpenSSL's
 * per-thread error queue is the state these steps share, so it is cleared between attempts to keep
 * one failure out of another's message.
 */
#include "certs/pem.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

namespace qk {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Also drops the '\r' that lineAt leaves on CRLF text, so marker lines compare equal under either
// line ending.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The line starting at pos (without its line feed) and the position after it.
std::pair<std::string_view, size_t> lineAt(std::string_view text, size_t pos) {
  size_t eol = text.find('\n', pos);
  // A last line without a line feed gives text.size() as the next position. pos may equal
  // text.size() but not exceed it, since substr would throw.
  if (eol == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, eol - pos), eol + 1};
}

// Position of marker at the start of a line, at or after from; npos if none.
size_t findAtLineStart(std::string_view text, std::string_view marker, size_t from) {
  for (size_t at = text.find(marker, from); at != std::string_view::npos;
       at = text.find(marker, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// '=' gives -1 as well; decodeBase64 handles padding before it calls this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding (RFC 4648 section 4); white space is ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') digits.push_back(c);
  }
  // Empty text passes this test and decodes to an empty string, so a block with no body still
  // counts as well-formed.
  if (digits.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 4 * 3);
  for (size_t i = 0; i < digits.size(); i += 4) {
    const bool last = i + 4 == digits.size();
    int pad = 0;
    // Four digits of 6 bits fill 24 bits, or three bytes. "TWE=" has the values 19, 22, 4 and a
    // padding 0, giving 0x4D6100; with pad at 1 only 0x4D 0x61 ("Ma") are written.
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = digits[i + j];
      int v = 0;
      if (c == '=') {
        // Padding only closes the last group, and only in its final one or two places.
        if (!last || j < 2) return std::nullopt;
        ++pad;
      } else {
        // A digit may not follow padding, so "TQ=A" is refused.
        if (pad > 0) return std::nullopt;
        v = base64Value(c);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string bracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// The PKCS#8 structure (RFC 5208) when der is exactly one, else null.
PKCS8_PRIV_KEY_INFO* parsePkcs8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  // d2i moves p past what it read, so p short of the end means trailing bytes. The structure is a
  // raw pointer and must be freed on this path; on success the caller frees it.
  if (p8 != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    return nullptr;
  }
  return p8;
}

// A key of keyType ("RSA" or "EC") in its own format (PKCS#1, SEC 1), or null.
EvpPkeyPtr decodeTypeSpecific(const std::string& der, const char* keyType) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", keyType,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // The decoder lowers len by what it consumed; len == 0 demands that the key fills the whole
  // input.
  bool ok = OSSL_DECODER_from_data(dctx, &data, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(dctx);
  // Owned before the checks below, so a key decoded from input with trailing bytes is still freed.
  EvpPkeyPtr key(pkey);
  // The decoder also takes a bare public key; only a private key will do here.
  if (!ok || !key) return nullptr;
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
    BIGNUM* d = nullptr;
    // The call allocates d. Only its presence matters, so it is freed at once.
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d) != 1) return nullptr;
    BN_free(d);
  } else {
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) return nullptr;
    BN_free(priv);
  }
  return key;
}

// The key types a pair may have; anything else counts as unknown.
bool knownKeyType(int baseId) {
  // RSA-PSS keys have a base id of their own and so count as unknown.
  return baseId == EVP_PKEY_RSA || baseId == EVP_PKEY_EC || baseId == EVP_PKEY_ED25519;
}

// Tries PKCS#8 first, then PKCS#1, then SEC 1. Once the bytes parse as PKCS#8 the answer is final,
// and the other formats are not tried.
Result<EvpPkeyPtr> parsePrivateKey(const std::string& der) {
  if (PKCS8_PRIV_KEY_INFO* p8 = parsePkcs8(der)) {
    const ASN1_OBJECT* alg = nullptr;
    PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, p8);
    // alg points into p8, so the nid must be read before p8 is freed.
    int nid = alg != nullptr ? OBJ_obj2nid(alg) : NID_undef;
    if (nid != NID_rsaEncryption && nid != NID_X9_62_id_ecPublicKey && nid != NID_ED25519) {
      PKCS8_PRIV_KEY_INFO_free(p8);
      return Error("tls: found unknown private key type in PKCS#8 wrapping");
    }
    EvpPkeyPtr key(EVP_PKCS82PKEY(p8));
    PKCS8_PRIV_KEY_INFO_free(p8);
    ERR_clear_error();
    if (key) return key;
    return Error("tls: failed to parse private key");
  }
  // The failed PKCS#8 attempt has queued errors; they say nothing about the formats tried next.
  ERR_clear_error();
  for (const char* type : {"RSA", "EC"}) {
    if (EvpPkeyPtr key = decodeTypeSpecific(der, type)) {
      ERR_clear_error();
      return key;
    }
  }
  ERR_clear_error();
  return Error("tls: failed to parse private key");
}

Result<X509Ptr> parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // opensslReason reports the oldest queued error, so stale entries would give the wrong reason.
  // buildKeyPair gets here only after parsePrivateKey has succeeded and cleared the queue.
  if (!cert) return Error("x509: malformed certificate: " + opensslReason("parse error"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("x509: trailing data after certificate");
  }
  return cert;
}

}  // namespace

// OpenSSL's reason for the oldest error queued on this thread (the most specific
// one); clears the queue.
std::string opensslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    // Null when OpenSSL has no text for the code; the fallback is then used.
    if (text != nullptr) reason = text;
  }
  ERR_clear_error();
  return reason.empty() ? std::string(fallback) : reason;
}

// rest is the cursor: each pass returns a block, empties rest or drops at least one BEGIN marker,
// so the loop ends. The returned block owns its strings and does not depend on the scanned text.
std::optional<PemBlock> nextPemBlock(std::string_view& rest) {
  for (;;) {
    size_t begin = findAtLineStart(rest, kBegin, 0);
    if (begin == std::string_view::npos) {
      rest = {};
      return std::nullopt;
    }
    // Reading starts behind the marker, so typeLine is the label and closing dashes, such as
    // "CERTIFICATE-----"; cutting the 5 dashes leaves the type.
    auto [typeLine, bodyStart] = lineAt(rest, begin + kBegin.size());
    typeLine = trimRight(typeLine);
    // Whatever goes wrong below, scanning resumes after this BEGIN marker.
    const size_t resume = begin + kBegin.size();
    if (!endsWith(typeLine, kDashes)) {
      rest.remove_prefix(resume);
      continue;
    }
    std::string_view type = typeLine.substr(0, typeLine.size() - kDashes.size());

    // Header lines ("Name: value") come first; base64 never holds a colon.
    size_t pos = bodyStart;
    while (pos < rest.size()) {
      auto [line, next] = lineAt(rest, pos);
      // A blank line after the headers stops the loop too; decodeBase64 ignores its line break.
      if (line.find(':') == std::string_view::npos) break;
      pos = next;
    }
    // Searching from pos itself finds the END line of an empty body.
    size_t end = findAtLineStart(rest, kEnd, pos);
    if (end == std::string_view::npos) {
      rest.remove_prefix(resume);
      continue;
    }
    auto [endLine, after] = lineAt(rest, end + kEnd.size());
    endLine = trimRight(endLine);
    std::optional<std::string> bytes = decodeBase64(rest.substr(pos, end - pos));
    // Length, start and end together require exactly the type and five dashes: 16 characters for
    // "CERTIFICATE".
    if (endLine.size() != type.size() + kDashes.size() || !endLine.starts_with(type) ||
        !endsWith(endLine, kDashes) || !bytes) {
      // If a block lacks its END line, the one found belongs to the next block. The body then
      // includes that block's BEGIN line, whose dashes fail to decode, and resuming here still
      // finds the next block.
      rest.remove_prefix(resume);
      continue;
    }
    PemBlock block{std::string(type), std::move(*bytes)};
    rest.remove_prefix(after);
    return block;
  }
}

Result<KeyPair> buildKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  std::vector<std::string> certDER;
  std::vector<std::string> skipped;
  for (std::string_view rest = certPEM; auto block = nextPemBlock(rest);) {
    if (block->type == "CERTIFICATE") {
      certDER.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(std::move(block->type));
    }
  }
  // Other block types are passed over as long as one certificate turns up; their names serve only
  // the messages here.
  if (certDER.empty()) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && endsWith(skipped[0], "PRIVATE KEY")) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        bracketList(skipped));
  }

  std::optional<std::string> keyDER;
  skipped.clear();
  for (std::string_view rest = keyPEM; auto block = nextPemBlock(rest);) {
    // The leading space makes the suffix a separate word. An "ENCRYPTED PRIVATE KEY" block is also
    // picked here and left to parsePrivateKey to judge.
    if (block->type == "PRIVATE KEY" || endsWith(block->type, " PRIVATE KEY")) {
      keyDER = std::move(block->bytes);
      break;
    }
    skipped.push_back(std::move(block->type));
  }
  if (!keyDER) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        bracketList(skipped));
  }

  // The key is parsed before the certificates, so when both are malformed the key's error is
  // reported.
  Result<EvpPkeyPtr> key = parsePrivateKey(*keyDER);
  if (!key) return key.error();

  KeyPair pair;
  for (const std::string& der : certDER) {
    Result<X509Ptr> cert = parseCertificate(der);
    if (!cert) return cert.error();
    pair.chain.push_back(std::move(*cert));
  }

  // pub is borrowed from the leaf certificate and must not be freed. front() exists because
  // certDER was not empty.
  EVP_PKEY* pub = X509_get0_pubkey(pair.chain.front().get());
  ERR_clear_error();
  if (pub == nullptr || !knownKeyType(EVP_PKEY_get_base_id(pub))) {
    return Error("tls: unknown public key algorithm");
  }
  // Checked before the comparison so that differing types get their own message.
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(key->get())) {
    return Error("tls: private key type does not match public key type");
  }
  // EVP_PKEY_eq returns 0 or a negative value when the keys differ or cannot be compared, so only
  // 1 is a match.
  if (EVP_PKEY_eq(pub, key->get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  pair.key = std::move(*key);
  return pair;
}

}  // namespace qk
