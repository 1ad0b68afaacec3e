// What a user's folders and files look like to the program: arguments in any
// script (folders, titles, hosts, certificate paths), -dir in every form the
// system's full-path rules know, roots, paths longer than the old 260-character
// limit, and file times before 1970.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "blackbox/harness.h"

namespace {

using namespace qktest;

// Latin letters, CJK, Greek and an emoji (four UTF-8 bytes, a surrogate pair in
// UTF-16).
const std::string kName =
    "M\xc3\xa9"
    "dias \xe5\x8b\x95\xe7\x94\xbb \xf0\x9f\x98\x80 \xce\xa9";

// Standard error without the line the harness's own probe may cause on a TLS
// port: it connects to see the port open and hangs up before any handshake.
std::string errorsBesidesTheProbe(const std::string& err) {
  std::string kept;
  size_t from = 0;
  while (from < err.size()) {
    size_t end = err.find('\n', from);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(from, end - from);
    if (line.find("http: TLS handshake error from ") == std::string::npos) kept += line;
    from = end;
  }
  return kept;
}

std::string get(int port, const std::string& path) {
  return qktest::exchange(port,
                          "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// The request target of a relative path of the tests' files, each byte outside
// the unreserved set percent-encoded.
std::string target(const std::string& rel) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : rel) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The served document, once the watcher has written it.
std::string servedPlaylist(int port) {
  for (int i = 0; i < 300; ++i) {
    std::string r = get(port, "/playlist.json");
    if (r.substr(0, 12) == "HTTP/1.1 200") return bodyOf(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(Names, FoldersTitlesAndHostsInAnyScript) {
  TempDir tmp;
  const std::string dir = tmp / kName;
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ::mkdir((dir + "/" + kName).c_str(), 0755);
  writeFile(dir + "/" + kName + "/" + kName + ".mp4", "video");
  const std::string host =
      "m\xc3\xa9"
      "diath\xc3\xa8que.local";
  Server server({"-dir", hostPath(dir), "-watch", "-title", kName, "-host", host});
  const std::string out = server.out();
  EXPECT_NE(out.find("serving : " + hostPath(dir) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("watch   : on (host=" + host + ")\n"), std::string::npos) << out;

  const std::string rel = kName + "/" + kName + ".mp4";
  std::string r = get(server.port(), target(rel));
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200") << r;
  EXPECT_EQ(bodyOf(r), "video");
  const std::string doc = servedPlaylist(server.port());
  EXPECT_NE(doc.find("\"title\": \"" + kName + "\""), std::string::npos) << doc;
  std::string inURL;  // the playlist's URLs escape only what must be
  for (char c : kName) inURL += c == ' ' ? std::string("%20") : std::string(1, c);
  EXPECT_NE(doc.find("\"url\": \"http://" + host + ":" + std::to_string(server.port()) + "/" +
                     inURL + "/" + inURL + ".mp4\""),
            std::string::npos)
      << doc;

  // Not found: the name comes back as it was given.
  RunResult missing = runQkserv({"-dir", kName + "-not-here"}, tmp.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(" serving dir not found or not a directory: " +
                             hostPath(tmp / (kName + "-not-here")) + "\n"),
            std::string::npos)
      << missing.err;
}

TEST(Names, CertificateFilesInAnyScript) {
  TempDir tmp;
  const std::string dir = tmp / kName;
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  RunResult exported = runQkserv({"-writecert", "-dir", hostPath(dir)});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(exported.out.find("to: " + hostPath(dir) + "\n"), std::string::npos) << exported.out;
  ASSERT_EQ(::access((dir + "/qkserver.key").c_str(), F_OK), 0);

  // Relative to the working directory, as typed; TLS is set up before the banner.
  Server server({"-dir", kName, "-cert", kName + "/qkserver.crt", "-key", kName + "/qkserver.key"},
                tmp.path());
  EXPECT_NE(server.out().find("https://localhost:" + std::to_string(server.port())),
            std::string::npos)
      << server.out() << server.err();
  EXPECT_EQ(errorsBesidesTheProbe(server.err()), "");
}

// -dir as a user may type it, from the working directory <tmp>/work, and what the
// system's own full-path conversion makes of it (on Windows: the drive of the
// working directory for a rooted path, a drive's own current directory for
// "Z:site", trailing dots and spaces of the last element dropped).
TEST(Names, DirFormsResolveAsTheSystemDoes) {
  TempDir tmp;
  const std::string work = tmp / "work";
  ::mkdir(work.c_str(), 0755);
  ::mkdir((work + "/site").c_str(), 0755);
  const std::string site = hostPath(work + "/site");
  struct Case {
    std::string typed;
    std::string want;
  };
  std::vector<Case> cases = {
      {"site", site},         {"./site", site},
      {"site/", site},        {"site//", site},
      {"sub/../site", site},  {"", hostPath(work)},
      {".", hostPath(work)},  {"..", hostPath(tmp.path())},
      {work + "/site", site}, {work + "//site/./", site},
  };
  if (windowsProgram()) {
    const std::string unixSite = work + "/site";
    std::string back = unixSite;
    std::replace(back.begin(), back.end(), '/', '\\');
    const std::vector<Case> windows = {
        {".\\site", site},
        {"site\\", site},
        {"site.", site},
        {"site. .", site},
        {"site ", site},
        {back, site},                         // rooted: the working directory's drive
        {tmp.path() + "//work//site", site},  // rooted, doubled separators
        {"Z:site", site},                     // drive Z's current directory
        {"Z:", hostPath(work)},
        {"Z:/" + tmp.path().substr(1) + "/work/site/", site},
        {"/", "Z:\\"},
        {"Z:\\", "Z:\\"},
    };
    cases.insert(cases.end(), windows.begin(), windows.end());
  }
  for (const Case& c : cases) {
    // An invalid port ends the run right after the banner.
    RunResult r = runQkserv({"-port", "70000", "-dir", c.typed}, work);
    EXPECT_EQ(r.status, 1) << c.typed << "\n" << r.err;
    EXPECT_NE(r.out.find("serving : " + c.want + "\n"), std::string::npos)
        << "-dir \"" << c.typed << "\"\n"
        << r.out << r.err;
  }
}

// A root is served, listed and looked up in as a root.
TEST(Names, RootServesAndLists) {
  TempDir tmp;
  writeFile(tmp / "file.txt", "rooted");
  Server server({"-dir", "/"});
  EXPECT_NE(server.out().find("serving : " + std::string(windowsProgram() ? "Z:\\" : "/") + "\n"),
            std::string::npos)
      << server.out();
  std::string listing = get(server.port(), "/");
  EXPECT_EQ(listing.substr(0, 12), "HTTP/1.1 200") << listing.substr(0, 300);
  EXPECT_NE(listing.find("<a href=\"tmp/\">tmp/</a>"), std::string::npos);
  std::string file = get(server.port(), tmp.path() + "/file.txt");
  EXPECT_EQ(file.substr(0, 12), "HTTP/1.1 200") << file.substr(0, 300);
  EXPECT_EQ(bodyOf(file), "rooted");
  EXPECT_EQ(server.err(), "");
}

// Past the 260 characters that Windows once allowed a whole path: a file 300
// characters below the served directory is served, listed and put into the
// playlist.
TEST(Names, PathsLongerThan260Characters) {
  TempDir root;
  std::string rel;
  for (char c = 'a'; rel.size() < 300; ++c) {
    rel += std::string(48, c);
    ASSERT_EQ(::mkdir((root / rel).c_str(), 0755), 0) << rel.size();
    rel += "/";
  }
  writeFile(root / (rel + "deep.mp4"), "deep down");
  ASSERT_GT(hostPath(root / rel + "deep.mp4").size(), 300u);
  Server server({"-dir", hostPath(root.path()), "-watch", "-host", "127.0.0.1"});
  std::string file = get(server.port(), "/" + rel + "deep.mp4");
  EXPECT_EQ(file.substr(0, 12), "HTTP/1.1 200") << file.substr(0, 300);
  EXPECT_EQ(bodyOf(file), "deep down");
  std::string listing = get(server.port(), "/" + rel);
  EXPECT_EQ(listing.substr(0, 12), "HTTP/1.1 200") << listing.substr(0, 300);
  EXPECT_NE(listing.find("<a href=\"deep.mp4\">deep.mp4</a>"), std::string::npos) << listing;
  const std::string doc = servedPlaylist(server.port());
  EXPECT_NE(doc.find("/" + rel + "deep.mp4\""), std::string::npos) << doc;
  EXPECT_EQ(server.err().find("failed"), std::string::npos) << server.err();
}

// Times before 1970 are sent as the dates they are, and compared as such.
TEST(Times, BeforeTheEpoch) {
  TempDir root;
  struct Case {
    const char* name;
    timespec mtime;
    const char* want;
  };
  const Case cases[] = {
      {"1965.txt", {-146966400, 0}, "Thu, 06 May 1965 00:00:00 GMT"},
      {"half.txt", {-1, 500000000}, "Wed, 31 Dec 1969 23:59:59 GMT"},  // 23:59:59.5
      {"minus-one.txt", {-1, 0}, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"1901.txt", {-2147483648, 0}, "Fri, 13 Dec 1901 20:45:52 GMT"},  // ext4's first second
  };
  for (const Case& c : cases) {
    writeFile(root / c.name, "old");
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / c.name).c_str(), times, 0), 0) << c.name;
  }
  Server server({"-dir", hostPath(root.path())});
  for (const Case& c : cases) {
    std::string r = get(server.port(), std::string("/") + c.name);
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200") << c.name;
    EXPECT_EQ(headerValue(r, "Last-Modified"), c.want) << c.name;
    r = qktest::exchange(server.port(), std::string("GET /") + c.name +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                            "If-Modified-Since: " +
                                            c.want + "\r\n\r\n");
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 304") << c.name;
  }
}

}  // namespace
