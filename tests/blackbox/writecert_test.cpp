// qkserv -writecert as a user runs it: the three files, their modes, the whole
// output, the failure status, and the exported pair serving HTTPS.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "blackbox/harness.h"

namespace {

using namespace qktest;

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One log line: the date and time, then text.
bool isLogLine(const std::string& line, const std::string& text) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp) &&
         line.substr(20) == text;
}

// The brand line as the program prints it with standard output not a terminal:
// the opening of the help output.
std::string brandPart(const std::string& out) { return out.substr(0, out.find("cert subject : ")); }

const std::string kClosing =
    "Install qkserver.crt into your browser/system trust store to use HTTPS without warnings.\n";

// What OpenSSL reads in a PEM certificate file: the subjectAltName's DNS names and
// IP addresses (as text) in order, and the validity's first and last day (UTC).
struct CertFacts {
  bool parsed = false;
  std::vector<std::string> dns, ips;
  std::string notBefore, notAfter;
};

CertFacts certFacts(const std::string& pem) {
  CertFacts f;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return f;
  f.parsed = true;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      f.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                         ASN1_STRING_length(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(ASN1_STRING_length(gn->d.iPAddress) == 4 ? AF_INET : AF_INET6,
                ASN1_STRING_get0_data(gn->d.iPAddress), text, sizeof text);
      f.ips.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  auto day = [](const ASN1_TIME* t) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::string("?");
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  f.notBefore = day(X509_get0_notBefore(cert));
  f.notAfter = day(X509_get0_notAfter(cert));
  X509_free(cert);
  return f;
}

// The summary lines after the subject's, as the exported certificate says they
// must read: whatever pair the build took in.
std::string summaryAfterSubject(const CertFacts& f) {
  std::string s = "cert SAN     : [";
  for (size_t i = 0; i < f.dns.size(); ++i) s += (i ? " " : "") + f.dns[i];
  s += "]\n";
  for (const std::string& ip : f.ips) s += "               " + ip + "\n";
  return s + "cert valid   : " + f.notBefore + " .. " + f.notAfter + "\n";
}

TEST(WriteCert, WritesFilesAndPrintsSummaryTwice) {
  TempDir dir;
  umask(022);
  RunResult help = runQkserv({"-h"});
  std::string first;
  for (int run = 0; run < 2; ++run) {
    RunResult r = runQkserv({"-writecert", "-dir", hostPath(dir.path())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    std::string brand = brandPart(r.out);
    EXPECT_FALSE(brand.empty());
    EXPECT_TRUE(help.out.starts_with(brand)) << r.out;
    std::string rest = r.out.substr(brand.size());
    std::string closing =
        "\nWrote qkserver.crt / .key / .pem to: " + hostPath(dir.path()) + "\n" + kClosing;
    ASSERT_TRUE(rest.ends_with(closing)) << r.out;
    std::string summary = rest.substr(0, rest.size() - closing.size());

    std::string crt = readFile(dir / "qkserver.crt");
    std::string key = readFile(dir / "qkserver.key");
    const CertFacts facts = certFacts(crt);
    ASSERT_TRUE(facts.parsed) << crt;
    const std::string afterSubject = summaryAfterSubject(facts);
    EXPECT_TRUE(std::regex_match(summary.substr(0, summary.find('\n') + 1),
                                 std::regex("cert subject : [^\n]+\n")))
        << summary;
    EXPECT_TRUE(summary.ends_with("\n" + afterSubject)) << summary << "\nwant\n" << afterSubject;
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 3 + std::ssize(facts.ips));

    EXPECT_TRUE(crt.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(crt.ends_with("\n-----END CERTIFICATE-----\n"));
    EXPECT_TRUE(key.starts_with("-----BEGIN "));
    EXPECT_TRUE(key.ends_with(" PRIVATE KEY-----\n"));
    EXPECT_EQ(crt.find('\r'), std::string::npos);
    EXPECT_EQ(readFile(dir / "qkserver.pem"), crt + key);
    // Windows has no modes: the key files get an access list instead.
    if (!windowsProgram()) {
      EXPECT_EQ(modeOf(dir / "qkserver.crt"), 0644u);
      EXPECT_EQ(modeOf(dir / "qkserver.key"), 0600u);
      EXPECT_EQ(modeOf(dir / "qkserver.pem"), 0600u);
    }
    // The private key appears in the files only, never in the output.
    const size_t body = key.find("PRIVATE KEY-----\n") + 17;  // after the BEGIN line
    std::string keyBody = key.substr(body, 64);
    EXPECT_EQ(r.out.find(keyBody), std::string::npos);

    if (run == 0) first = r.out;
    EXPECT_EQ(r.out, first);
  }
}

TEST(WriteCert, OtherOptionsHaveNoEffectAndRelativeDirIsResolved) {
  TempDir root;
  ASSERT_EQ(::mkdir((root / "site").c_str(), 0755), 0);
  // A lone -cert would be a TLS error when serving; here only the export runs.
  RunResult r = runQkserv({"-writecert", "-https", "-cert", "a.pem", "-watch", "-dir", "./site"},
                          root.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("\nWrote qkserver.crt / .key / .pem to: " + hostPath(root / "site") +
                              "\n" + kClosing))
      << r.out;
  EXPECT_TRUE(exists(root / "site/qkserver.pem"));
  EXPECT_FALSE(exists(root / "site/playlist.json"));
}

TEST(WriteCert, FailedWriteEndsWithStatusOne) {
  // A directory in the key file's place: a failure root cannot bypass.
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "qkserver.key").c_str(), 0755), 0);
  RunResult r = runQkserv({"-writecert", "-dir", hostPath(dir.path())});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      isLogLine(r.err, "write cert: open " + hostPath(dir / "qkserver.key") + ": is a directory\n"))
      << r.err;
  EXPECT_EQ(r.out.find("cert subject"), std::string::npos);
  EXPECT_EQ(r.out.find("Wrote"), std::string::npos);
  EXPECT_FALSE(brandPart(r.out).empty());
  EXPECT_TRUE(exists(dir / "qkserver.crt"));
  EXPECT_FALSE(exists(dir / "qkserver.pem"));
}

// A link in a key file's place is never written through: the export ends before
// the key goes anywhere, and the file the link names stays as it was.
TEST(WriteCert, LinkInPlaceOfTheKeyEndsWithStatusOne) {
  if (windowsProgram())
    GTEST_SKIP() << "Wine 8: a Unix symbolic link is no reparse point to a Windows program; it "
                    "opens as the file it names (docs/wine.md)";
  TempDir dir, other;
  writeFile(other / "target", "untouched");
  ASSERT_EQ(::symlink((other / "target").c_str(), (dir / "qkserver.key").c_str()), 0);
  RunResult r = runQkserv({"-writecert", "-dir", hostPath(dir.path())});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(isLogLine(
      r.err, "write cert: open " + hostPath(dir / "qkserver.key") + ": is a symbolic link\n"))
      << r.err;
  EXPECT_EQ(readFile(other / "target"), "untouched");
  EXPECT_FALSE(exists(dir / "qkserver.pem"));
}

// The key files of an export are never served: by their names in any folder (an
// export into a folder too), nor under another name that leads to the root's.
TEST(WriteCert, ExportedKeyIsNeverServed) {
  TempDir root;
  ASSERT_EQ(::mkdir((root / "sub").c_str(), 0755), 0);
  ASSERT_EQ(runQkserv({"-writecert", "-dir", root.path()}).status, 0);
  ASSERT_EQ(runQkserv({"-writecert", "-dir", root / "sub"}).status, 0);
  ASSERT_EQ(::symlink(".", (root / "loop").c_str()), 0);
  ASSERT_EQ(::link((root / "qkserver.key").c_str(), (root / "alias.txt").c_str()), 0);
  Server server({"-dir", root.path()});
  const std::pair<const char*, const char*> cases[] = {
      {"/qkserver.key", "404"},      {"/loop/qkserver.key", "404"}, {"/loop/qkserver.pem", "404"},
      {"/sub/qkserver.pem", "404"},  {"/alias.txt", "404"},         {"/qkserver.crt", "200"},
      {"/loop/qkserver.crt", "200"},
  };
  for (auto [path, status] : cases) {
    std::string r =
        exchange(server.port(),
                 std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.substr(9, 3), status) << path;
    EXPECT_EQ(r.find("PRIVATE KEY"), std::string::npos) << path;
  }
  // The listing still names them.
  std::string listing =
      exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(listing.find(">qkserver.key<"), std::string::npos);
}

// curl's status for an HTTPS preflight (answered by the chain whatever the path)
// that trusts only the exported certificate; "000" when verification fails.
std::string curlTrusting(const std::string& caFile, const std::string& url) {
  TempDir io;
  std::string cmd = "curl -sS --max-time 10 -X OPTIONS -o /dev/null -w '%{http_code}' --cacert '" +
                    caFile + "' '" + url + "' >'" + (io / "out") + "' 2>&1";
  (void)!std::system(cmd.c_str());
  return readFile(io / "out");
}

// Each local name is tried only when the built-in certificate names it (a build's
// own pair need not).
TEST(WriteCert, ExportedPairServesHttpsTrustedForLocalNames) {
  TempDir dir;
  ASSERT_EQ(runQkserv({"-writecert", "-dir", dir.path()}).status, 0);
  const CertFacts facts = certFacts(readFile(dir / "qkserver.crt"));
  std::vector<std::string> hosts;
  if (std::ranges::count(facts.dns, "localhost") > 0) hosts.push_back("localhost");
  if (std::ranges::count(facts.ips, "127.0.0.1") > 0) hosts.push_back("127.0.0.1");
  if (hosts.empty())
    GTEST_SKIP() << "the built-in certificate names neither localhost nor 127.0.0.1";
  const std::string pem = dir / "qkserver.pem";
  for (const auto& args :
       {std::vector<std::string>{"-dir", dir.path(), "-https"},
        std::vector<std::string>{"-dir", dir.path(), "-cert", pem, "-key", pem}}) {
    Server server(args);
    for (const std::string& host : hosts) {
      std::string url = "https://" + std::string(host) + ":" + std::to_string(server.port()) + "/";
      EXPECT_EQ(curlTrusting(dir / "qkserver.crt", url), "204") << url << " " << args.back();
    }
  }
}

}  // namespace
