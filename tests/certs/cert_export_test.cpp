// Certificate export: the RFC 4514 subject, the SAN and IP lines and dates of the
// summary, and the three files with their contents, modes and failures.
#include "certs/cert_export.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "certs/embedded_pair.h"
#include "certs/pem.h"

namespace qk {
namespace {

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

struct Atv {
  const char* type;  // short name or dotted OID
  std::string value;
  bool joinPrevious = false;  // same RDN as the attribute before it
};

std::unique_ptr<X509_NAME, NameFree> makeName(const std::vector<Atv>& atvs) {
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  for (const Atv& a : atvs) {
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
  EXPECT_EQ(ipAddressText(std::string("\x0a\x00\x00\x00\xff\x00\x00\x00", 8)), "?0a000000ff000000");
}

// A certificate with the given subject CN, subjectAltName value (may be empty for
// none) and validity, signed by a throwaway key.
X509Ptr makeCert(const char* cn, const char* san, const char* notBefore, const char* notAfter) {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), notBefore);
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key.get());
  if (*san != '\0') {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
    EXPECT_NE(ext, nullptr) << san;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

TEST(CertSummaryTest, NamesAddressesAndDates) {
  // Dates are UTC whatever the local zone: a zone ahead of UTC must not move them.
  std::string oldTz = getenv("TZ") ? getenv("TZ") : "";
  setenv("TZ", "XST-9", 1);
  tzset();
  struct Case {
    const char* why;
    const char* san;
    const char* notBefore;
    const char* notAfter;
    std::string want;
  };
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
  if (oldTz.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", oldTz.c_str(), 1);
  }
  tzset();
}

// The summary the export prints for cert, put together from OpenSSL's view of it
// (the subject's text aside, which the table above covers): whatever pair the
// build took in.
std::string expectedSummary(X509* cert) {
  std::string dns, ips;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      if (!dns.empty()) dns += ' ';
      dns.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                 ASN1_STRING_length(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(gn->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), text,
                sizeof text);
      ips += "               " + std::string(text) + "\n";
    }
  }
  GENERAL_NAMES_free(names);
  auto day = [](const ASN1_TIME* t) {
    struct tm tm {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  return "cert subject : " + distinguishedNameText(X509_get_subject_name(cert)) + "\n" +
         "cert SAN     : [" + dns + "]\n" + ips + "cert valid   : " +
         day(X509_get0_notBefore(cert)) + " .. " + day(X509_get0_notAfter(cert)) + "\n";
}

TEST(CertSummaryTest, BuiltInCertificate) {
  std::string_view rest = embeddedCertPEM;
  std::optional<PemBlock> block = nextPemBlock(rest);
  ASSERT_TRUE(block);
  const auto* der = reinterpret_cast<const unsigned char*>(block->bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(block->bytes.size())));
  ASSERT_TRUE(cert);
  const std::string summary = certSummaryFromPEM(embeddedCertPEM);
  EXPECT_EQ(summary, expectedSummary(cert.get()));
  // Nothing to summarise: no PEM block, or a first block that is no certificate.
  EXPECT_EQ(certSummaryFromPEM("no pem here"), "");
  EXPECT_EQ(certSummaryFromPEM(std::string(embeddedKeyPEM) + "\n" + std::string(embeddedCertPEM)),
            "");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class CertExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qk-cert-export-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
  mode_t oldMask_ = 0;
};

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
    EXPECT_EQ(modeOf(path("qkserver.crt")), 0644u) << run;
    EXPECT_EQ(modeOf(path("qkserver.key")), 0600u) << run;
    EXPECT_EQ(modeOf(path("qkserver.pem")), 0600u) << run;
    EXPECT_EQ(out.str(), certSummaryFromPEM(embeddedCertPEM)) << run;
    if (run == 0) firstOutput = out.str();
    EXPECT_EQ(out.str(), firstOutput);
  }
  EXPECT_FALSE(firstOutput.empty());
  // The exported single file builds a pair, as one given to -cert and -key.
  const std::string pem = readFile(path("qkserver.pem"));
  EXPECT_TRUE(buildKeyPair(pem, pem));
}

// An existing file keeps its mode, except that the files holding the key lose the
// bits of others; the owner's and the group's stay (a key may be shared with a
// group on purpose).
TEST_F(CertExportTest, OverwritesExistingFilesKeepingModesButNotExposingTheKey) {
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {"qkserver.crt", 0606, 0606},  // the certificate is public: its mode is the user's
      {"qkserver.key", 0666, 0660}, {"qkserver.pem", 0640, 0640},  // shared with a group: left so
      {"qkserver.key", 0604, 0600}, {"qkserver.pem", 0707, 0700},
  };
  const std::string longer(5000, 'x');
  for (const Case& c : cases) {
    std::ofstream(path(c.name)) << longer;
    ASSERT_EQ(chmod(path(c.name).c_str(), c.before), 0);
    std::ostringstream out;
    Status s = writeEmbeddedCert(dir_, out);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(modeOf(path(c.name)), static_cast<unsigned>(c.after)) << c.name << " " << c.before;
  }
  const std::string crt = std::string(embeddedCertPEM) + "\n";
  const std::string key = std::string(embeddedKeyPEM) + "\n";
  EXPECT_EQ(readFile(path("qkserver.crt")), crt);
  EXPECT_EQ(readFile(path("qkserver.key")), key);
  EXPECT_EQ(readFile(path("qkserver.pem")), crt + key);
  // What the export writes is what the file handler is told to look for.
  for (const ExportedKeyFile& f : exportedKeyFiles())
    EXPECT_EQ(std::filesystem::file_size(path(std::string(f.name).c_str())), f.size) << f.name;
}

// The key is never written through a link, into a file with another name, or
// into anything but a plain file: each ends the export before the key is written,
// and leaves what was there as it was.
TEST_F(CertExportTest, KeyFilesRefuseLinksAndSpecialFiles) {
  const std::string elsewhere = dir_ + "/elsewhere.txt";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"qkserver.key",
       [&](const std::string& p) { ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"qkserver.pem",
       [&](const std::string& p) { ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"qkserver.key", [&](const std::string& p) { ASSERT_EQ(symlink("gone", p.c_str()), 0); },
       "is a symbolic link"},  // a dangling link would otherwise create its target
      {"qkserver.key",
       [&](const std::string& p) { ASSERT_EQ(link(elsewhere.c_str(), p.c_str()), 0); },
       "the file has other hard links"},
      {"qkserver.pem", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},  // and the export does not wait for a reader
  };
  for (const Case& c : cases) {
    std::ofstream(elsewhere) << "someone's file";
    chmod(elsewhere.c_str(), 0644);
    unlink(path("qkserver.key").c_str());
    unlink(path("qkserver.pem").c_str());
    c.make(path(c.name));
    std::ostringstream out;
    Status s = writeEmbeddedCert(dir_, out);
    ASSERT_FALSE(s) << c.name << " " << c.why;
    EXPECT_EQ(s.error().message(), "open " + path(c.name) + ": " + c.why);
    EXPECT_EQ(readFile(elsewhere), "someone's file") << c.why;
    EXPECT_EQ(modeOf(elsewhere), 0644u) << c.why;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/gone"));
    EXPECT_EQ(out.str(), "");
    unlink(path(c.name).c_str());
  }
}

// In a folder everyone may write to, another user's qkserver.key that everyone
// may read cannot be restricted by the user exporting: the export fails before
// writing the key into it. Root bypasses permission bits, so the export runs in a
// child process as an unprivileged user, against a file owned by this one.
TEST_F(CertExportTest, KeyFileOfAnotherUserIsNotWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::string key = shared + "/qkserver.key";
  std::ofstream(key) << "placed by another user";
  ASSERT_EQ(chmod(key.c_str(), 0666), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::ostringstream out;
    Status s = writeEmbeddedCert(shared, out);
    const std::string said = s ? std::string("written") : s.error().message();
    (void)!write(fds[1], said.data(), said.size());
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "chmod " + key + ": operation not permitted");
  EXPECT_EQ(readFile(key), "placed by another user");
  EXPECT_EQ(modeOf(key), 0666u);
  EXPECT_FALSE(std::filesystem::exists(shared + "/qkserver.pem"));
}

TEST_F(CertExportTest, FailureStopsAtTheFileAndPrintsNothing) {
  // Neither case depends on permission bits, which root would bypass.
  std::filesystem::create_directory(path("qkserver.key"));
  std::ostringstream out;
  Status s = writeEmbeddedCert(dir_, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + path("qkserver.key") + ": is a directory");
  EXPECT_EQ(readFile(path("qkserver.crt")), std::string(embeddedCertPEM) + "\n");
  EXPECT_FALSE(std::filesystem::exists(path("qkserver.pem")));
  EXPECT_EQ(out.str(), "");

  const std::string gone = dir_ + "/gone";
  s = writeEmbeddedCert(gone, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + gone + "/qkserver.crt: no such file or directory");
  EXPECT_EQ(out.str(), "");
}

TEST_F(CertExportTest, FilesStandWhenNoSummaryCanBeMade) {
  std::ostringstream out;
  ASSERT_TRUE(writeCertFiles(dir_, "not a certificate", "not a key", out));
  EXPECT_EQ(readFile(path("qkserver.pem")), "not a certificate\nnot a key\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qk
