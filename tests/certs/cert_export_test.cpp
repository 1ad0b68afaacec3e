// Certificate export: the RFC 4514 subject, the SAN and IP lines and dates of the
// summary, and the three files with their contents, modes and failures.
#include "certs/cert_export.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "certs/cert_export_fixture.h"
#include "certs/embedded_pair.h"
#include "certs/pem.h"

namespace qk {
namespace {

// Lets unique_ptr release a name through OpenSSL's own free function, since plain delete cannot be
// used on an X509_NAME.
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

struct Atv {
  const char* type;  // short name or dotted OID
  // A std::string rather than a C string, because one case has a NUL inside the value.
  std::string value;
  bool joinPrevious = false;  // same RDN as the attribute before it
};

// Entries are appended in the order given, so the vector's order is the certificate's order. A
// rejected attribute is recorded as a test failure but does not stop the building.
std::unique_ptr<X509_NAME, NameFree> makeName(const std::vector<Atv>& atvs) {
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  for (const Atv& a : atvs) {
    // The length is passed explicitly so that a value with an inner NUL is not cut short. Location
    // -1 appends at the end; the last argument then decides the grouping: 0 starts a new RDN, -1
    // adds the attribute to the RDN of the entry before it.
    int ok = X509_NAME_add_entry_by_txt(
        name.get(), a.type, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(a.value.data()),
        static_cast<int>(a.value.size()), -1, a.joinPrevious ? -1 : 0);
    EXPECT_EQ(ok, 1) << a.type;
  }
  return name;
}

TEST(CertSubjectTest, Rfc4514Text) {
  struct Case {
    const char* why;
    std::vector<Atv> name;
    std::string want;
  };
  // The hex values are whole DER encodings: tag, length, content. In #1603614062, 16 is IA5String,
  // 03 the length and 614062 the bytes of a@b; in #0c03616263 the tag 0c is UTF8String and the
  // content is abc. The tag therefore depends on the string type OpenSSL chooses for the
  // attribute.
  const Case cases[] = {
      {"the usual subject, reversed",
       {{"C", "NL"},
        {"ST", "Holland"},
        {"L", "Delft"},
        {"O", "Acme"},
        {"OU", "Lab"},
        {"CN", "host"}},
       "CN=host,OU=Lab,O=Acme,L=Delft,ST=Holland,C=NL"},
      {"the fixed type order wins over the certificate's order",
       {{"CN", "host"}, {"OU", "Lab"}, {"C", "NL"}, {"O", "Acme"}},
       "CN=host,OU=Lab,O=Acme,C=NL"},
      {"street, postal code and serial number in their places",
       {{"serialNumber", "42"},
        {"postalCode", "1234 AB"},
        {"street", "Main 1"},
        {"CN", "x"},
        {"L", "y"}},
       "SERIALNUMBER=42,CN=x,POSTALCODE=1234 AB,STREET=Main 1,L=y"},
      {"values of one type form one RDN, in certificate order",
       {{"OU", "b"}, {"CN", "x"}, {"OU", "a"}},
       "CN=x,OU=b+OU=a"},
      {"a multi-valued RDN of two types falls into the type order",
       {{"CN", "a"}, {"O", "b", true}},
       "CN=a,O=b"},
      {"special characters",
       {{"CN", "a,b+c\"d\\e<f>g;h=i"}},
       "CN=a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h=i"},
      {"number sign and space at the start, space at the end", {{"CN", "#x y "}}, "CN=\\#x y\\ "},
      {"space at the start; number sign elsewhere stays", {{"O", " a#b"}}, "O=\\ a#b"},
      {"a lone space", {{"OU", " "}}, "OU=\\ "},
      {"NUL as hex", {{"CN", std::string("a\0b", 3)}}, "CN=a\\00b"},
      {"UTF-8 passes unchanged", {{"L", "Z\xc3\xbcrich"}}, "L=Z\xc3\xbcrich"},
      {"another type as OID and hex DER, last",
       {{"emailAddress", "a@b"}, {"CN", "x"}},
       "CN=x,1.2.840.113549.1.9.1=#1603614062"},
      {"several other types in reverse certificate order",
       {{"emailAddress", "a@b"}, {"DC", "org"}, {"CN", "x"}},
       "CN=x,0.9.2342.19200300.100.1.25=#16036f7267,1.2.840.113549.1.9.1=#1603614062"},
      {"an unregistered OID", {{"1.2.3.4", "abc"}}, "1.2.3.4=#0c03616263"},
      {"empty name", {}, ""},
  };
  for (const Case& c : cases) {
    auto name = makeName(c.name);
    EXPECT_EQ(distinguishedNameText(name.get()), c.want) << c.why;
  }
}

std::string ipBytes(const char* text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  EXPECT_EQ(inet_pton(AF_INET6, text, buf), 1) << text;
  return std::string(reinterpret_cast<char*>(buf), 16);
}

// Two of the cases tell the run rules apart: 2001:db8:0:0:1:0:0:1 has two runs of equal length, so
// the first is shortened, while in 2001:db8:0:0:1:0:0:0 the later run of three beats the earlier
// run of two.
TEST(CertSubjectTest, IpAddressText) {
  struct Case {
    const char* in;
    const char* want;
  };
  // RFC 5952: lower case, no leading zeros, the longest (first) zero run of two or
  // more fields compressed, the IPv4-mapped form with a dotted tail.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.255", "192.0.2.255"},
      {"2001:0DB8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipAddressText(ipBytes(c.in)), c.want) << c.in;
  // Eight bytes are neither an IPv4 nor an IPv6 address, and the text falls back to a question
  // mark and every byte in hex. The explicit length keeps the zero bytes, at which a plain literal
  // would end.
  EXPECT_EQ(ipAddressText(std::string("\x0a\x00\x00\x00\xff\x00\x00\x00", 8)), "?0a000000ff000000");
}

// A certificate with the given subject CN, subjectAltName value (may be empty for
// none) and validity, signed by a throwaway key.
X509Ptr makeCert(const char* cn, const char* san, const char* notBefore, const char* notAfter) {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  // Extensions such as subjectAltName belong to version 3 certificates.
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with its own key, so no
  // second certificate is needed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // This setter stores years 1950 to 2049 as UTCTime and later ones as GeneralizedTime, so a case
  // running from 2001 to 2056 puts both encodings through the date code.
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), notBefore);
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key.get());
  if (*san != '\0') {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
    EXPECT_NE(ext, nullptr) << san;
    // The certificate takes a copy of the extension, which is why ext is still freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

// Sets the local time zone of the C library ("" for the system's own).
void setZone(const std::string& tz) {
#ifdef _WIN32
  // An empty value removes the variable here, so no separate branch is needed as on POSIX.
  _putenv_s("TZ", tz.c_str());
  _tzset();
#else
  // On POSIX an empty TZ is not the same as an unset one: it would select UTC instead of the
  // system's zone.
  if (tz.empty())
    unsetenv("TZ");
  else
    setenv("TZ", tz.c_str(), 1);
  // Makes the C library read the changed variable.
  tzset();
#endif
}

TEST(CertSummaryTest, NamesAddressesAndDates) {
  // Dates are UTC whatever the local zone: a zone ahead of UTC must not move them.
  std::string oldTz = getenv("TZ") ? getenv("TZ") : "";
  // POSIX offsets count westwards, so XST-9 is nine hours ahead of UTC. The first case starts at
  // 23:30 UTC on 2001-02-03, already 08:30 on the 4th in this zone; a conversion to local time
  // would show the wrong day.
  setZone("XST-9");
  struct Case {
    const char* why;
    const char* san;
    const char* notBefore;
    const char* notAfter;
    std::string want;
  };
  // The second case also holds an email entry, which leaves no trace in the summary, and a DNS
  // name spelled "::1", which stays among the names in brackets because its entry type counts, not
  // its look.
  const Case cases[] = {
      {"IPv4 and IPv6 addresses, no DNS names",
       "IP:10.1.2.3, IP:2001:db8:0:0:0:0:0:1, IP:::ffff:10.0.0.1", "20010203233000Z",
       "20561231235959Z",
       "cert subject : CN=ip\n"
       "cert SAN     : []\n"
       "               10.1.2.3\n"
       "               2001:db8::1\n"
       "               ::ffff:10.0.0.1\n"
       "cert valid   : 2001-02-03 .. 2056-12-31\n"},
      {"DNS names in order, IP lines after them whatever the order",
       "IP:127.0.0.1, DNS:localhost, email:a@b, DNS:::1", "20260626000000Z", "20560618000000Z",
       "cert subject : CN=ip\n"
       "cert SAN     : [localhost ::1]\n"
       "               127.0.0.1\n"
       "cert valid   : 2026-06-26 .. 2056-06-18\n"},
      {"no subjectAltName at all", "", "19991231235959Z", "20000101000000Z",
       "cert subject : CN=ip\n"
       "cert SAN     : []\n"
       "cert valid   : 1999-12-31 .. 2000-01-01\n"},
  };
  for (const Case& c : cases) {
    X509Ptr cert = makeCert("ip", c.san, c.notBefore, c.notAfter);
    EXPECT_EQ(certSummary(cert.get()), c.want) << c.why;
  }
  // The zone is process-wide and would leak into later tests. The checks above are EXPECTs, so a
  // mismatch still reaches this line.
  setZone(oldTz);
}

// The summary the export prints for cert, put together from OpenSSL's view of it
// (the subject's text aside, which the table above covers): whatever pair the
// build took in.
std::string expectedSummary(X509* cert) {
  std::string dns, ips;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Without a subjectAltName the list is null and its count is -1, so the loop does not run and
  // the brackets stay empty.
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      if (!dns.empty()) dns += ' ';
      dns.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                 ASN1_STRING_length(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(gn->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = "";
      // Formats with inet_ntop instead of ipAddressText, so the expected text does not come from
      // the function being checked.
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), text,
                sizeof text);
      // Fifteen spaces, the width of "cert SAN     : ", put each address under the opening
      // bracket.
      ips += "               " + std::string(text) + "\n";
    }
  }
  GENERAL_NAMES_free(names);
  // The broken-down time is UTC and strftime converts nothing, so the local zone plays no part.
  auto day = [](const ASN1_TIME* t) {
    struct tm tm {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  return "cert subject : " + distinguishedNameText(X509_get_subject_name(cert)) + "\n" +
         "cert SAN     : [" + dns + "]\n" + ips +
         "cert valid   : " + day(X509_get0_notBefore(cert)) + " .. " +
         day(X509_get0_notAfter(cert)) + "\n";
}

TEST(CertSummaryTest, BuiltInCertificate) {
  std::string_view rest = embeddedCertPEM;
  std::optional<PemBlock> block = nextPemBlock(rest);
  ASSERT_TRUE(block);
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets this variable of
  // its own.
  const auto* der = reinterpret_cast<const unsigned char*>(block->bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(block->bytes.size())));
  ASSERT_TRUE(cert);
  const std::string summary = certSummaryFromPEM(embeddedCertPEM);
  EXPECT_EQ(summary, expectedSummary(cert.get()));
  // Nothing to summarise: no PEM block, or a first block that is no certificate.
  EXPECT_EQ(certSummaryFromPEM("no pem here"), "");
  // A valid certificate follows the key here, yet the result is empty: the summary does not search
  // past the first block.
  EXPECT_EQ(certSummaryFromPEM(std::string(embeddedKeyPEM) + "\n" + std::string(embeddedCertPEM)),
            "");
}

// The second run exports over the files of the first, and must leave the same contents rather than
// append to them or fail.
TEST_F(CertExportTest, WritesThreeFilesAndSummaryTwice) {
  const std::string crt = std::string(embeddedCertPEM) + "\n";
  const std::string key = std::string(embeddedKeyPEM) + "\n";
  std::string firstOutput;
  for (int run = 0; run < 2; ++run) {
    std::ostringstream out;
    Status s = writeEmbeddedCert(dir_, out);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(readFile(path("qkserver.crt")), crt) << run;
    EXPECT_EQ(readFile(path("qkserver.key")), key) << run;
    EXPECT_EQ(readFile(path("qkserver.pem")), crt + key) << run;
#ifdef _WIN32
    // No modes: the files holding the key get an access list of the user's alone,
    // the certificate what the folder passes on.
    if (!testing::underWine()) {
      EXPECT_EQ(keyAccessProblem(path("qkserver.key")), "") << run;
      EXPECT_EQ(keyAccessProblem(path("qkserver.pem")), "") << run;
      EXPECT_NE(keyAccessProblem(path("qkserver.crt")), "") << run;
    }
#else
    // The fixture sets the umask to 022, which turns a creation mode of 0666 into 0644; the two
    // files with the key must be narrower than that.
    EXPECT_EQ(modeOf(path("qkserver.crt")), 0644u) << run;
    EXPECT_EQ(modeOf(path("qkserver.key")), 0600u) << run;
    EXPECT_EQ(modeOf(path("qkserver.pem")), 0600u) << run;
#endif
    EXPECT_EQ(out.str(), certSummaryFromPEM(embeddedCertPEM)) << run;
    if (run == 0) firstOutput = out.str();
    EXPECT_EQ(out.str(), firstOutput);
  }
  // The comparisons above would also hold if both summaries were empty.
  EXPECT_FALSE(firstOutput.empty());
  // The exported single file builds a pair, as one given to -cert and -key.
  const std::string pem = readFile(path("qkserver.pem"));
  // The same text serves as certificate and as key, so each part has to be found in a file that
  // holds both.
  EXPECT_TRUE(buildKeyPair(pem, pem));
  // Placed last so that under Wine everything else has been checked before the test is reported as
  // skipped.
  if (testing::underWine()) GTEST_SKIP() << kWineKeepsNoAccessLists;
}

TEST_F(CertExportTest, FailureStopsAtTheFileAndPrintsNothing) {
  // Neither case depends on permission bits, which root would bypass.
  std::filesystem::create_directory(path("qkserver.key"));
  std::ostringstream out;
  Status s = writeEmbeddedCert(dir_, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + path("qkserver.key") + ": is a directory");
  // The files are written in the order .crt, .key, .pem. A failure at the key leaves the finished
  // certificate in place, and the .pem is not begun.
  EXPECT_EQ(readFile(path("qkserver.crt")), std::string(embeddedCertPEM) + "\n");
  EXPECT_FALSE(std::filesystem::exists(path("qkserver.pem")));
  EXPECT_EQ(out.str(), "");

  // A missing target folder is an error at the first file; the export does not create it.
  const std::string gone = path("gone");
  s = writeEmbeddedCert(gone, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "open " + joinPath(gone, "qkserver.crt") + ": no such file or directory");
  EXPECT_EQ(out.str(), "");
}

TEST_F(CertExportTest, FilesStandWhenNoSummaryCanBeMade) {
  std::ostringstream out;
  // Text that cannot be parsed is still written as given, with a newline after each part, and the
  // call succeeds: the summary is an extra whose absence is no failure.
  ASSERT_TRUE(writeCertFiles(dir_, "not a certificate", "not a key", out));
  EXPECT_EQ(readFile(path("qkserver.pem")), "not a certificate\nnot a key\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qk
