// Building a certificate/key pair from PEM text: the PEM scanner and the exact
// failure texts, against keys and certificates made by the openssl tool.
#include "certs/pem.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qk {
namespace {

[[maybe_unused]] std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Keys and certificates of every kind the rules tell apart, made once per run.
class TlsPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the keys are made by the openssl command, which a Windows test cannot "
                    "start; these rules are the same code on every platform";
#endif
  }

  static void SetUpTestSuite() {
#ifndef _WIN32
    char tmpl[] = "/tmp/qk-tls-pair-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* steps[] = {
        "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key",
        "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2.key",
        "pkey -in rsa.key -traditional -out rsa1.key",
        "pkey -in rsa.key -traditional -aes128 -passout pass:x -out rsa1enc.key",
        "pkcs8 -topk8 -in rsa.key -passout pass:x -out rsa8enc.key",
        "pkey -in rsa.key -pubout -out rsa.pub",
        "rsa -in rsa.key -RSAPublicKey_out -out rsa1.pub",
        "req -x509 -key rsa.key -subj /CN=rsa -days 2 -out rsa.crt",
        "ecparam -name prime256v1 -genkey -out ec.key",
        "pkey -in ec.key -out ec8.key",
        "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec384.key",
        "req -x509 -key ec.key -subj /CN=ec -days 2 -out ec.crt",
        "genpkey -algorithm ED25519 -out ed.key",
        "req -x509 -key ed.key -subj /CN=ed -days 2 -out ed.crt",
        "genpkey -algorithm ED448 -out ed448.key",
        "req -x509 -key ed448.key -subj /CN=ed448 -days 2 -out ed448.crt",
        "genpkey -algorithm X25519 -out x25519.key",
        "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key",
        "req -x509 -key ca.key -subj /CN=ca -days 2 -out ca.crt",
        "req -new -key ec.key -subj /CN=leaf -out leaf.csr",
        "x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -set_serial 7 -days 2 -out leaf.crt",
    };
    for (const char* step : steps) {
      std::string cmd = "cd " + dir_ + " && openssl " + step + " </dev/null >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      files_[entry.path().filename().string()] = readFile(entry.path().string());
    }
#endif
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static const std::string& f(const std::string& name) { return files_.at(name); }

  static std::string dir_;
  static std::map<std::string, std::string> files_;
};
std::string TlsPairTest::dir_;
std::map<std::string, std::string> TlsPairTest::files_;

TEST(PemScanTest, FindsWellFormedBlocksOnly) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"text without blocks", "hello\nworld\n", {}},
      {"explanatory text around blocks is skipped",
       "Bag Attributes\n  friendlyName: x\n-----BEGIN A-----\nAAAA\n-----END A-----\ntrailer\n"
       "-----BEGIN B C-----\nAAAA\n-----END B C-----",
       {"A", "B C"}},
      {"BEGIN must start a line", "x -----BEGIN A-----\nAAAA\n-----END A-----\n", {}},
      {"END of another type voids the block", "-----BEGIN A-----\nAAAA\n-----END B-----\n", {}},
      {"a block without END does not hide a later block",
       "-----BEGIN A-----\nAAAA\n-----BEGIN B-----\nAAAA\n-----END B-----\n",
       {"B"}},
      {"a broken BEGIN line does not hide a later block",
       "-----BEGIN A\n-----BEGIN B-----\nAAAA\n-----END B-----\n",
       {"B"}},
      {"invalid base64 voids the block", "-----BEGIN A-----\nAA*A\n-----END A-----\n", {}},
      {"misplaced padding voids the block", "-----BEGIN A-----\nA=AA\n-----END A-----\n", {}},
      {"CR LF lines and trailing blanks",
       "-----BEGIN A-----  \r\nAAAA\r\nAA==\r\n-----END A-----\t\r\n",
       {"A"}},
      {"headers before the body",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nAAAA\n"
       "-----END A-----\n",
       {"A"}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {"A"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> types;
    for (std::string_view rest = c.text; auto block = nextPemBlock(rest);) {
      types.push_back(block->type);
    }
    EXPECT_EQ(types, c.types) << c.why;
  }
}

TEST(PemScanTest, DecodesBodyAndAdvances) {
  std::string_view rest = "-----BEGIN X-----\naGVs\nbG8=\n-----END X-----\nrest";
  auto block = nextPemBlock(rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->bytes, "hello");
  EXPECT_EQ(rest, "rest");
  EXPECT_FALSE(nextPemBlock(rest));
  EXPECT_TRUE(rest.empty());
}

TEST_F(TlsPairTest, BuildsPairsTheRulesAccept) {
  struct Case {
    const char* why;
    std::string cert;
    std::string key;
    size_t chain;
  };
  const Case cases[] = {
      {"RSA, PKCS#8", f("rsa.crt"), f("rsa.key"), 1},
      {"RSA, PKCS#1", f("rsa.crt"), f("rsa1.key"), 1},
      {"ECDSA, SEC 1 after an EC PARAMETERS block", f("ec.crt"), f("ec.key"), 1},
      {"ECDSA, PKCS#8", f("ec.crt"), f("ec8.key"), 1},
      {"Ed25519, PKCS#8", f("ed.crt"), f("ed.key"), 1},
      {"one file holding both, used as both", f("rsa.crt") + f("rsa.key"),
       f("rsa.crt") + f("rsa.key"), 1},
      {"key first in the combined file", f("ed.key") + f("ed.crt"), f("ed.key") + f("ed.crt"), 1},
      {"chain in order, key block among other blocks", f("leaf.crt") + f("ca.crt"),
       f("rsa.pub") + f("ec8.key"), 2},
      {"CR LF line ends", replaceAll(f("rsa.crt"), "\n", "\r\n"),
       replaceAll(f("rsa.key"), "\n", "\r\n"), 1},
  };
  for (const Case& c : cases) {
    Result<KeyPair> pair = buildKeyPair(c.cert, c.key);
    ASSERT_TRUE(pair) << c.why << ": " << pair.error().message();
    EXPECT_EQ(pair->chain.size(), c.chain) << c.why;
    EXPECT_TRUE(pair->key) << c.why;
  }
}

TEST_F(TlsPairTest, RefusesWithExactTexts) {
  const std::string garbageKey =
      "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n";  // SEQ { INT 0 }
  const std::string garbageCert =
      "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n";
  std::string rsaPubAsKey = replaceAll(f("rsa1.pub"), "RSA PUBLIC KEY", "RSA PRIVATE KEY");
  // The certificate's DER followed by one more byte.
  std::string_view rest = f("rsa.crt");
  std::string der = nextPemBlock(rest)->bytes + std::string(1, '\0');
  std::string trailingCert;
  {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < der.size(); i += 3) {
      uint32_t n = static_cast<unsigned char>(der[i]) << 16;
      if (i + 1 < der.size()) n |= static_cast<unsigned char>(der[i + 1]) << 8;
      if (i + 2 < der.size()) n |= static_cast<unsigned char>(der[i + 2]);
      b64 += alphabet[(n >> 18) & 63];
      b64 += alphabet[(n >> 12) & 63];
      b64 += i + 1 < der.size() ? alphabet[(n >> 6) & 63] : '=';
      b64 += i + 2 < der.size() ? alphabet[n & 63] : '=';
    }
    trailingCert = "-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----\n";
  }

  struct Case {
    const char* why;
    std::string cert;
    std::string key;
    std::string want;  // a trailing "*" makes it a prefix
  };
  const Case cases[] = {
      {"empty certificate input", "", f("rsa.key"),
       "tls: failed to find any PEM data in certificate input"},
      {"certificate input without PEM", "not a certificate\n", f("rsa.key"),
       "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", f("rsa.key"), f("rsa.crt"),
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
       "PEM inputs may have been switched"},
      {"PKCS#1 key as certificate", f("rsa1.key"), f("rsa.crt"),
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
       "PEM inputs may have been switched"},
      {"two non-certificate blocks", f("ec.key"), f("ec.key"),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [EC PARAMETERS EC PRIVATE KEY]"},
      {"a public key as certificate", f("rsa.pub"), f("rsa.key"),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [PUBLIC KEY]"},
      {"empty key input", f("rsa.crt"), "", "tls: failed to find any PEM data in key input"},
      {"key block with broken base64", f("rsa.crt"),
       replaceAll(f("rsa.key"), "-----BEGIN PRIVATE KEY-----\n", "-----BEGIN PRIVATE KEY-----\n*"),
       "tls: failed to find any PEM data in key input"},
      {"certificate as key", f("rsa.crt"), f("rsa.crt"),
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"chain as key", f("rsa.crt"), f("leaf.crt") + f("ca.crt"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [CERTIFICATE CERTIFICATE]"},
      {"public key as key", f("rsa.crt"), f("rsa.pub"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [PUBLIC KEY]"},
      {"encrypted PKCS#8", f("rsa.crt"), f("rsa8enc.key"), "tls: failed to parse private key"},
      {"encrypted PKCS#1 with headers", f("rsa.crt"), f("rsa1enc.key"),
       "tls: failed to parse private key"},
      {"an RSA public key labelled private", f("rsa.crt"), rsaPubAsKey,
       "tls: failed to parse private key"},
      {"key block holding no key", f("rsa.crt"), garbageKey, "tls: failed to parse private key"},
      {"Ed448 in PKCS#8", f("ed448.crt"), f("ed448.key"),
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"X25519 in PKCS#8", f("rsa.crt"), f("x25519.key"),
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"certificate key of another algorithm", f("ed448.crt"), f("rsa.key"),
       "tls: unknown public key algorithm"},
      {"RSA certificate, EC key", f("rsa.crt"), f("ec.key"),
       "tls: private key type does not match public key type"},
      {"EC certificate, Ed25519 key", f("ec.crt"), f("ed.key"),
       "tls: private key type does not match public key type"},
      {"another RSA key", f("rsa.crt"), f("rsa2.key"),
       "tls: private key does not match public key"},
      {"EC key on another curve", f("ec.crt"), f("ec384.key"),
       "tls: private key does not match public key"},
      {"chain's CA key for the leaf", f("leaf.crt") + f("ca.crt"), f("ca.key"),
       "tls: private key does not match public key"},
      {"certificate that does not parse", garbageCert, f("rsa.key"), "x509: *"},
      {"certificate with bytes after it", trailingCert, f("rsa.key"),
       "x509: trailing data after certificate"},
  };
  for (const Case& c : cases) {
    Result<KeyPair> pair = buildKeyPair(c.cert, c.key);
    ASSERT_FALSE(pair) << c.why;
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(pair.error().message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.why << ": " << pair.error().message();
    } else {
      EXPECT_EQ(pair.error().message(), c.want) << c.why;
    }
  }
}

}  // namespace
}  // namespace qk
