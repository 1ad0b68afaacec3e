// The static file handler as a function of (request, file system) to response, on
// a fixture tree in a temporary directory. File bodies are resolved by reading the
// regions the response names from the descriptor it holds.
#include "files/static_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "http/date.h"

namespace qk::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr int64_t kTime = 784111777;
const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void writeFile(const std::string& path, const std::string& content, int64_t mtime = kTime) {
  std::ofstream(path, std::ios::binary) << content;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void makeDir(const std::string& path, int64_t mtime = kTime) {
  fs::create_directories(path);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Everything a test looks at in a reply, with file regions read back.
struct Reply {
  int status = 0;
  HeaderMap headers;
  std::string body;
  bool holdsFile = false;

  std::string header(std::string_view name) const {
    const std::string_view* v = headers.get(name);
    return v ? std::string(*v) : "(absent)";
  }
};

std::string resolveBody(const Body& body) {
  std::string out;
  for (const Body::Piece& p : body.pieces()) {
    if (!p.fromFile) {
      out += p.bytes;
      continue;
    }
    std::string buf(p.length, '\0');
    ssize_t n = ::pread(body.file() ? body.file()->get() : -1, buf.data(), buf.size(),
                        static_cast<off_t>(p.offset));
    EXPECT_EQ(n, static_cast<ssize_t>(p.length));
    out += buf;
  }
  return out;
}

class StaticFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = ::testing::TempDir() + "qk_static_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = cleanPath(tmpl);
    ::chmod(base_.c_str(), 0755);  // reachable for the unprivileged child below
    root_ = base_ + "/root";
    const std::string& r = root_;
    makeDir(r);
    writeFile(base_ + "/secret.txt", "outside the root\n");
    writeFile(r + "/a.mp4", pattern(1000));
    writeFile(r + "/notes.txt", "notes\n");
    writeFile(r + "/CLIP.MP4", "clip");
    writeFile(r + "/empty.dat", "");
    writeFile(r + "/epoch.mp4", "old", 0);
    writeFile(r + "/page.unknown", "  <HTML><body>hi");
    writeFile(r + "/manifest.mpd", "<?xml version=\"1.0\"?><MPD/>");
    writeFile(r + "/live.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n");
    writeFile(r + "/seg0.ts", "\x47\x40\x11\x10\0\0\xB0\x0D"s);
    writeFile(r + "/frag.m4s", "\0\0\0\x18styp"s);
    writeFile(r + "/noext", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s);
    makeDir(r + "/sub");
    writeFile(r + "/sub/inner.txt", "inner\n");
    makeDir(r + "/site");
    writeFile(r + "/site/index.html", "<p>site</p>", kTime + 60);
    makeDir(r + "/dirindex");
    makeDir(r + "/dirindex/index.html");
    makeDir(r + "/a:b");
    makeDir(r + "/100% x");
    makeDir(r + "/list");
    for (const char* name : {"a b.mp4", "x&y.txt", "\xC3\xA9.txt", ".hidden", "q?#.txt"})
      writeFile(r + "/list/" + name, "x");
    makeDir(r + "/list/sub");
    ::symlink((base_ + "/secret.txt").c_str(), (r + "/link.txt").c_str());
    ::symlink("loop", (r + "/loop").c_str());
    ::mkfifo((r + "/pipe").c_str(), 0644);
    ::mkfifo((r + "/pipe.mp4").c_str(), 0644);
  }

  static void TearDownTestSuite() { fs::remove_all(base_); }

  static Reply serve(std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     HeaderMap preset = {}) {
    return serveBy(FileServer(root_, &types(), files()), std::move(method), std::move(target),
                   std::move(headers), std::move(preset));
  }

  static Reply serveBy(const FileServer& handler, std::string method, std::string target,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       HeaderMap preset = {}) {
    Request req;
    req.method = std::move(method);
    size_t q = target.find('?');
    if (q != std::string::npos) {
      req.rawQuery = target.substr(q + 1);
      target.resize(q);
    }
    // As the chain hands it on: the decoded target as it came.
    req.path = target;
    for (auto& [name, value] : headers) req.headers.add(name, value);
    Response w;
    for (const HeaderMap::Field& f : preset) w.header().set(f.name, f.value);
    handler.handle(w, req);
    Reply out;
    out.status = w.status();
    out.headers = w.header();
    out.body = resolveBody(w.body());
    out.holdsFile = w.body().file() && *w.body().file();
    return out;
  }

  static const ContentTypeTable& types() {
    static const ContentTypeTable t = ContentTypeTable::build({});
    return t;
  }

  // As in the server, descriptors are kept between requests, so every case here
  // also shows that a kept descriptor never changes an answer. (No sweeper
  // thread: some cases fork.)
  static const std::shared_ptr<OpenFileCache>& files() {
    static const auto cache = std::make_shared<OpenFileCache>(
        OpenFileCache::Options{.capacity = 64, .idle = std::chrono::seconds(0), .sweeper = false});
    return cache;
  }

  static std::string base_;
  static std::string root_;
};

std::string StaticFileTest::base_;
std::string StaticFileTest::root_;

TEST_F(StaticFileTest, ServesAFile) {
  Reply r = serve("GET", "/a.mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Last-Modified"), kDate);
  EXPECT_EQ(r.header("Content-Range"), "(absent)");
  EXPECT_EQ(r.body, pattern(1000));
}

TEST_F(StaticFileTest, EveryMethodButHeadIsServedLikeGet) {
  const Reply get = serve("GET", "/a.mp4");
  for (const char* method : {"POST", "PUT", "DELETE", "options", "BREW"}) {
    Reply r = serve(method, "/a.mp4");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, get.body) << method;
    EXPECT_EQ(r.header("Content-Length"), "1000") << method;
  }
  Reply head = serve("HEAD", "/a.mp4");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_EQ(head.header("Content-Type"), "video/mp4");
  EXPECT_EQ(head.header("Last-Modified"), kDate);
  EXPECT_EQ(head.body, "");
  EXPECT_FALSE(head.holdsFile);  // nothing to send, nothing kept open
}

TEST_F(StaticFileTest, Redirects) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/index.html", "./"},
      {"/sub/index.html?x=1", "./?x=1"},  // the query is kept
      {"/nowhere/index.html", "./"},      // nothing is opened
      {"/site/index.html", "./"},
      {"/sub", "sub/"},
      {"/sub?a=b&c", "sub/?a=b&c"},
      {"/list/sub", "sub/"},
      {"/sub/.", "./"},
      {"/a.mp4/", "../a.mp4"},
      {"/a.mp4//", "../a.mp4"},
      {"/sub/inner.txt/?q", "../inner.txt?q"},
      // Names that are not plain URL text are escaped, and a colon in the first
      // element gets "./" so that it does not read as a scheme.
      {"/a:b", "./a:b/"},
      {"/100% x", "100%25%20x/"},
  };
  for (const Case& c : cases) {
    Reply r = serve("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
    EXPECT_EQ(r.header("Content-Type"), "(absent)") << c.target;
  }
}

TEST_F(StaticFileTest, ErrorReplies) {
  struct Case {
    std::string target;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"/missing.mp4", 404, "404 page not found"},
      {"/a.mp4/x", 404, "404 page not found"},  // a leading part is a file
      {"/sub/missing/deeper", 404, "404 page not found"},
      {"/a\0b"s, 404, "404 page not found"},  // never a local file name
      {"/" + std::string(300, 'n'), 404, "404 page not found"},
      {"/" + std::string(5000, 'n') + "/x", 404, "404 page not found"},
      {"/a.mp4/./", 500, "http: attempting to traverse a non-directory"},
      {"/loop", 500, "500 Internal Server Error"},  // a link to itself
      {"/pipe", 500, "seeker can't seek"},          // a FIFO cannot be sniffed
  };
  for (const Case& c : cases) {
    Reply r = serve("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target.substr(0, 40);
    EXPECT_EQ(r.body, std::string(c.message) + "\n") << c.target.substr(0, 40);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(StaticFileTest, ErrorReplyKeepsChainHeadersButCacheControl) {
  HeaderMap preset;
  preset.set("Access-Control-Allow-Origin", "*");
  preset.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  preset.set("Pragma", "no-cache");
  preset.set("Expires", "0");
  preset.set("Content-Length", "99");
  Reply r = serve("GET", "/missing.mp4", {}, preset);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Pragma"), "no-cache");
  EXPECT_EQ(r.header("Expires"), "0");
  EXPECT_EQ(r.header("Cache-Control"), "(absent)");
  EXPECT_EQ(r.header("Content-Length"), "(absent)");
  // A target outside the path tree ("*", or an authority form) gets the plain
  // reply, which keeps them all.
  r = serve("GET", "*", {}, preset);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  // A 416 comes after Last-Modified was set, and drops it.
  r = serve("GET", "/a.mp4", {{"Range", "items=0-1"}}, preset);
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("Last-Modified"), "(absent)");
  EXPECT_EQ(r.header("Cache-Control"), "(absent)");
  EXPECT_EQ(r.header("Pragma"), "no-cache");
}

// Access checks do not apply to root, so under root the requests run in a child
// that has given up its privileges; the child reports "status body".
TEST_F(StaticFileTest, AccessDenied) {
  const std::string file = root_ + "/locked.mp4";
  const std::string dir = root_ + "/lockeddir";
  writeFile(file, "x");
  ::chmod(file.c_str(), 0);
  makeDir(dir);
  writeFile(dir + "/inside.mp4", "x");
  ::chmod(dir.c_str(), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    files()->clear();  // opened with the rights given up below
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    std::string out;
    for (const char* target : {"/locked.mp4", "/lockeddir/inside.mp4", "/lockeddir/"}) {
      Reply r = serve("GET", target);
      out += std::to_string(r.status) + " " + r.body;
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::chmod(dir.c_str(), 0755);
  fs::remove_all(dir);
  ::unlink(file.c_str());
  EXPECT_EQ(got, "403 403 Forbidden\n403 403 Forbidden\n403 403 Forbidden\n");
}

TEST_F(StaticFileTest, PathsNeverLeaveTheRoot) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/../secret.txt", 404, "404 page not found\n"},
      {"/../../../../secret.txt", 404, "404 page not found\n"},
      {"/sub/../../secret.txt", 404, "404 page not found\n"},
      {"/sub/../notes.txt", 200, "notes\n"},
      {"//notes.txt", 200, "notes\n"},
      {"/./notes.txt", 200, "notes\n"},
      {"/sub//inner.txt", 200, "inner\n"},
      {"/..\\secret.txt", 404, "404 page not found\n"},  // a backslash is a name byte
      // Links inside the tree are followed wherever they lead.
      {"/link.txt", 200, "outside the root\n"},
  };
  for (const Case& c : cases) {
    Reply r = serve("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(StaticFileTest, IndexPages) {
  Reply r = serve("GET", "/site/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>site</p>");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Last-Modified"), formatHttpDate(kTime + 60));  // the page's own time
  EXPECT_EQ(r.header("Content-Length"), "11");
  r = serve("GET", "/site/", {{"Range", "bytes=3-6"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "site");
  // A directory named index.html is no index page: the listing is sent.
  r = serve("GET", "/dirindex/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<a href=\"index.html/\">index.html/</a>"), std::string::npos);
}

TEST_F(StaticFileTest, Listing) {
  Reply r = serve("GET", "/list/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.header("Last-Modified"), "(absent)");
  EXPECT_EQ(r.header("Accept-Ranges"), "(absent)");
  EXPECT_EQ(r.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"a%20b.mp4\">a b.mp4</a>\n"
            "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x&y.txt\">x&amp;y.txt</a>\n"
            "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>\n"
            "</pre>\n");
  // Ranges do not apply to a listing.
  Reply ranged = serve("GET", "/list/", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, r.body);
}

TEST_F(StaticFileTest, ListingRevalidation) {
  const std::string dirDate = serve("GET", "/sub/").header("Last-Modified");
  ASSERT_NE(dirDate, "(absent)");
  Reply r = serve("GET", "/sub/", {{"If-Modified-Since", dirDate}, {"If-None-Match", "\"x\""}});
  EXPECT_EQ(r.status, 304);  // If-None-Match does not matter for a listing
  EXPECT_EQ(r.header("Last-Modified"), "(absent)");
  EXPECT_EQ(r.body, "");
  r = serve("POST", "/sub/", {{"If-Modified-Since", dirDate}});
  EXPECT_EQ(r.status, 200);
  r = serve("GET", "/sub/", {{"If-Match", "\"x\""}});  // other conditionals are ignored
  EXPECT_EQ(r.status, 200);
}

TEST_F(StaticFileTest, ContentTypes) {
  struct Case {
    const char* target;
    const char* type;
  };
  const Case cases[] = {
      {"/CLIP.MP4", "video/mp4"},  // lower-cased lookup
      {"/notes.txt", "text/plain; charset=utf-8"},
      {"/page.unknown", "text/html; charset=utf-8"},  // sniffed
      {"/manifest.mpd", "text/xml; charset=utf-8"},
      {"/live.m3u8", "text/plain; charset=utf-8"},
      {"/seg0.ts", "application/octet-stream"},
      {"/frag.m4s", "application/octet-stream"},
      {"/noext", "image/png"},
      {"/empty.dat", "text/plain; charset=utf-8"},
      {"/pipe.mp4", "video/mp4"},  // a FIFO with a known type is not read
  };
  for (const Case& c : cases) {
    Reply r = serve("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
  }
  // Sniffing does not move the file: the body starts at byte 0.
  EXPECT_EQ(serve("GET", "/page.unknown").body, "  <HTML><body>hi");
}

TEST_F(StaticFileTest, ConditionalRequests) {
  const std::string before = formatHttpDate(kTime - 1);
  const std::string rfc850 = "Sunday, 06-Nov-94 08:49:37 GMT";
  const std::string asctime = "Sun Nov  6 08:49:37 1994";
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* why;
    const char* method;
    H headers;
    int status;
  };
  const Case cases[] = {
      {"not modified since", "GET", {{"If-Modified-Since", kDate}}, 304},
      {"HEAD too", "HEAD", {{"If-Modified-Since", kDate}}, 304},
      {"only GET and HEAD", "POST", {{"If-Modified-Since", kDate}}, 200},
      {"modified since", "GET", {{"If-Modified-Since", before}}, 200},
      {"RFC 850 date", "GET", {{"If-Modified-Since", rfc850}}, 304},
      {"asctime date", "GET", {{"If-Modified-Since", asctime}}, 304},
      {"bad date is absent", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"If-None-Match * on GET", "GET", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match * on PUT", "PUT", {{"If-None-Match", "*"}}, 412},
      {"If-None-Match tag wins over the date",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kDate}},
       200},
      {"If-None-Match * among tags", "GET", {{"If-None-Match", "\"a\", *"}}, 304},
      {"If-Match tag never matches", "GET", {{"If-Match", "\"abc\""}}, 412},
      {"If-Match *", "GET", {{"If-Match", "*"}}, 200},
      {"If-Match * after a tag", "PUT", {{"If-Match", "\"a\", *"}}, 200},
      {"If-Match * after junk", "GET", {{"If-Match", "junk, *"}}, 412},
      {"If-Match on two lines", "GET", {{"If-Match", "\"a\""}, {"If-Match", "*"}}, 200},
      {"modified after the date", "GET", {{"If-Unmodified-Since", before}}, 412},
      {"unmodified since", "DELETE", {{"If-Unmodified-Since", kDate}}, 200},
      {"If-Match replaces If-Unmodified-Since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       200},
      {"412 before 304", "GET", {{"If-Unmodified-Since", before}, {"If-None-Match", "*"}}, 412},
      {"If-Match passes, then If-None-Match",
       "GET",
       {{"If-Match", "*"}, {"If-None-Match", "*"}},
       304},
  };
  for (const Case& c : cases) {
    Reply r = serve(c.method, "/a.mp4", c.headers);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.header("Last-Modified"), kDate) << c.why;
    if (c.status == 200) continue;
    EXPECT_EQ(r.body, "") << c.why;
    EXPECT_EQ(r.header("Content-Type"), "(absent)") << c.why;
    EXPECT_EQ(r.header("Content-Length"), "(absent)") << c.why;
  }
}

TEST_F(StaticFileTest, NotModifiedDropsEntityHeaders) {
  HeaderMap preset;
  preset.set("Content-Type", "x/y");
  preset.set("Content-Encoding", "gzip");
  preset.set("Content-Length", "5");
  Reply r = serve("GET", "/a.mp4", {{"If-Modified-Since", kDate}}, preset);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.header("Content-Type"), "(absent)");
  EXPECT_EQ(r.header("Content-Encoding"), "(absent)");
  EXPECT_EQ(r.header("Content-Length"), "(absent)");
  EXPECT_FALSE(r.holdsFile);
}

TEST_F(StaticFileTest, EpochTimeIsNeitherSentNorCompared) {
  Reply r = serve("GET", "/epoch.mp4", {{"If-Modified-Since", kDate}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Last-Modified"), "(absent)");
  r = serve("GET", "/epoch.mp4", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 200);
  r = serve("GET", "/epoch.mp4",
            {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 200);  // If-Range vetoes
}

TEST_F(StaticFileTest, Ranges) {
  const std::string file = pattern(1000);
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* why;
    const char* method;
    H headers;
    int status;
    const char* contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"first bytes",
       "GET",
       {{"Range", "bytes=0-99"}},
       206,
       "bytes 0-99/1000",
       file.substr(0, 100)},
      {"suffix", "GET", {{"Range", "bytes=-100"}}, 206, "bytes 900-999/1000", file.substr(900)},
      {"open end", "GET", {{"Range", "bytes=900-"}}, 206, "bytes 900-999/1000", file.substr(900)},
      {"end cut to size",
       "GET",
       {{"Range", "bytes=998-5000"}},
       206,
       "bytes 998-999/1000",
       file.substr(998)},
      {"POST honours Range",
       "POST",
       {{"Range", "bytes=1-2"}},
       206,
       "bytes 1-2/1000",
       file.substr(1, 2)},
      {"no overlap",
       "GET",
       {{"Range", "bytes=5000-"}},
       416,
       "bytes */1000",
       "invalid range: failed to overlap\n"},
      {"zero suffix",
       "GET",
       {{"Range", "bytes=-0"}},
       416,
       "bytes */1000",
       "invalid range: failed to overlap\n"},
      {"other unit", "GET", {{"Range", "items=0-1"}}, 416, "(absent)", "invalid range\n"},
      {"end before start", "GET", {{"Range", "bytes=5-2"}}, 416, "(absent)", "invalid range\n"},
      {"sum beyond size", "GET", {{"Range", "bytes=0-999,0-999"}}, 200, "(absent)", file},
      {"nothing asked", "GET", {{"Range", "bytes=,"}}, 200, "(absent)", file},
      {"If-Range date matches",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kDate}},
       206,
       "bytes 0-1/1000",
       file.substr(0, 2)},
      {"If-Range date differs",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}},
       200,
       "(absent)",
       file},
      {"If-Range tag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"t\""}},
       200,
       "(absent)",
       file},
      {"If-Range veto saves a bad Range",
       "GET",
       {{"Range", "junk"}, {"If-Range", "\"t\""}},
       200,
       "(absent)",
       file},
      {"If-Range only for GET and HEAD",
       "PUT",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"t\""}},
       206,
       "bytes 0-1/1000",
       file.substr(0, 2)},
  };
  for (const Case& c : cases) {
    Reply r = serve(c.method, "/a.mp4", c.headers);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.why;
    EXPECT_EQ(r.body, c.body) << c.why;
    if (c.status != 416) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.why;
      EXPECT_EQ(r.header("Content-Type"), "video/mp4") << c.why;
    }
  }
}

TEST_F(StaticFileTest, EmptyFile) {
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=10-20"}) {
    Reply r = serve("GET", "/empty.dat", {{"Range", range}});
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.header("Content-Length"), "0") << range;
    EXPECT_EQ(r.body, "") << range;
  }
}

TEST_F(StaticFileTest, HeadWithRange) {
  Reply r = serve("HEAD", "/a.mp4", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(r.header("Content-Length"), "10");
  EXPECT_EQ(r.body, "");
}

// Splits "multipart/byteranges; boundary=B" and checks the entity byte for byte.
TEST_F(StaticFileTest, MultipartRanges) {
  const std::string file = pattern(1000);
  Reply r = serve("GET", "/a.mp4", {{"Range", "bytes=500-999,0-1, -3"}});
  ASSERT_EQ(r.status, 206);
  const std::string ctype = r.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.substr(0, prefix.size()), prefix);
  const std::string b = ctype.substr(prefix.size());
  EXPECT_GE(b.size(), 16u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  const std::string want =
      "--" + b + "\r\nContent-Range: bytes 500-999/1000\r\nContent-Type: video/mp4\r\n\r\n" +
      file.substr(500) + "\r\n--" + b +
      "\r\nContent-Range: bytes 0-1/1000\r\nContent-Type: video/mp4\r\n\r\n" + file.substr(0, 2) +
      "\r\n--" + b + "\r\nContent-Range: bytes 997-999/1000\r\nContent-Type: video/mp4\r\n\r\n" +
      file.substr(997) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(r.header("Content-Range"), "(absent)");
  // Every reply draws a new boundary; HEAD announces the same length.
  Reply again = serve("HEAD", "/a.mp4", {{"Range", "bytes=500-999,0-1, -3"}});
  EXPECT_NE(again.header("Content-Type"), ctype);
  EXPECT_EQ(again.header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(again.body, "");
}

TEST_F(StaticFileTest, MultipartOfSniffedType) {
  Reply r = serve("GET", "/notes.txt", {{"Range", "bytes=0-0,2-2"}});
  ASSERT_EQ(r.status, 206);
  EXPECT_NE(r.body.find("\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nn\r\n"),
            std::string::npos);
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every path through the handler gives back what it opened: the reply holds the
// file it sends, and nothing else stays open but what the cache keeps.
TEST_F(StaticFileTest, NoDescriptorOutlivesItsReply) {
  files()->clear();
  const size_t before = openDescriptors();
  for (const char* target : {"/a.mp4", "/missing", "/sub", "/sub/", "/site/", "/list/", "/a.mp4/",
                             "/loop", "/pipe", "/page.unknown", "/dirindex/", "/a.mp4/x"}) {
    serve("GET", target);
    serve("HEAD", target);
    serve("GET", target, {{"Range", "bytes=0-1,3-4"}});
    serve("GET", target, {{"If-Modified-Since", kDate}});
    serve("PUT", target, {{"If-None-Match", "*"}});
  }
  EXPECT_LE(openDescriptors(), before + files()->size());
  files()->clear();
  EXPECT_EQ(openDescriptors(), before);
}

// A ranged read of a 4 GiB sparse file is answered from its size alone: the reply
// names regions of the descriptor and reads nothing.
TEST_F(StaticFileTest, HugeSparseFile) {
  const std::string path = root_ + "/huge.bin";
  const uint64_t size = (uint64_t{4} << 30) + 6;
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, "tail!\n", 6, static_cast<off_t>(size - 6)), 6);
  ::close(fd);

  Request req;
  req.method = "GET";
  req.path = "/huge.bin";
  req.headers.set("Range", "bytes=-6,0-0");
  Response w;
  FileServer(root_, &types()).handle(w, req);
  EXPECT_EQ(w.status(), 206);
  const std::vector<Body::Piece>& pieces = w.body().pieces();
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_TRUE(pieces[1].fromFile);
  EXPECT_EQ(pieces[1].offset, size - 6);
  EXPECT_EQ(pieces[1].length, 6u);
  EXPECT_NE(pieces[0].bytes.find("Content-Range: bytes 4294967296-4294967301/4294967302"),
            std::string::npos);
  EXPECT_EQ(resolveBody(w.body()).find("tail!\n"), pieces[0].bytes.size());

  Reply whole = serve("HEAD", "/huge.bin");
  EXPECT_EQ(whole.header("Content-Length"), "4294967302");
  ::unlink(path.c_str());
}

TEST_F(StaticFileTest, ListingOfManyEntries) {
  const std::string dir = root_ + "/many";
  makeDir(dir);
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) {
    int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Reply r = serve("GET", "/many/");
  EXPECT_EQ(r.status, 200);
  size_t lines = 0;
  for (char c : r.body) lines += c == '\n';
  EXPECT_EQ(lines, kCount + 4u);
  // Byte order: "f10" sorts before "f2".
  EXPECT_LT(r.body.find("\"f10\""), r.body.find("\"f2\""));
  fs::remove_all(dir);
}

// The certificate export writes the private key into the served directory; it
// must not be handed to whoever asks: not by its names in any folder, and not by
// any other name that leads to the root's key files. Listings still show every
// name, and a file merely of the same size is served.
TEST_F(StaticFileTest, ExportedKeyFilesAreNeverServed) {
  const std::string root = base_ + "/keyroot";
  makeDir(root + "/sub");
  makeDir(root + "/site");
  // Built before the files exist, as when an export runs while serving.
  const FileServer handler(root, &types(), files(), {{"qkserver.key", "qkserver.pem"}, {9, 17}});
  writeFile(root + "/qkserver.crt", "CERT");
  writeFile(root + "/qkserver.key", pattern(9));
  writeFile(root + "/qkserver.pem", pattern(17));
  writeFile(root + "/sub/qkserver.key", "an export into a folder");
  writeFile(root + "/sub/qkserver.pem", "an export into a folder");
  writeFile(root + "/same-size.txt", pattern(9));
  writeFile(root + "/qkserver.key.txt", "notes");
  ASSERT_EQ(::symlink(".", (root + "/up").c_str()), 0);
  ASSERT_EQ(::symlink("qkserver.pem", (root + "/pem-link.txt").c_str()), 0);
  ASSERT_EQ(::link((root + "/qkserver.key").c_str(), (root + "/alias.txt").c_str()), 0);
  ASSERT_EQ(::link((root + "/qkserver.key").c_str(), (root + "/site/index.html").c_str()), 0);
  const std::pair<const char*, int> cases[] = {
      {"/qkserver.key", 404},
      {"/qkserver.pem", 404},
      {"/./qkserver.pem", 404},
      {"//qkserver.key", 404},
      {"/sub/../qkserver.key", 404},
      {"/sub/qkserver.key", 404},  // the names are withheld in every folder
      {"/sub/qkserver.pem", 404},
      {"/up/qkserver.key", 404},  // through a link to the root
      {"/up/up/qkserver.pem", 404},
      {"/alias.txt", 404},  // a hard link to the key
      {"/up/alias.txt", 404},
      {"/pem-link.txt", 404},      // a link to the pair
      {"/qkserver.crt", 200},      // the certificate is public
      {"/same-size.txt", 200},     // a size alone withholds nothing
      {"/qkserver.key.txt", 200},  // only the exact names are withheld
  };
  for (auto [target, status] : cases)
    EXPECT_EQ(serveBy(handler, "GET", target).status, status) << target;
  EXPECT_EQ(serveBy(handler, "GET", "/same-size.txt").body, pattern(9));

  const Reply listing = serveBy(handler, "GET", "/up/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find(">qkserver.key<"), std::string::npos);
  EXPECT_NE(listing.body.find(">alias.txt<"), std::string::npos);
  // An index page that is the key is no index page: the folder is listed.
  const Reply site = serveBy(handler, "GET", "/site/");
  EXPECT_EQ(site.status, 200);
  EXPECT_EQ(site.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(site.body.find(">index.html<"), std::string::npos);
  EXPECT_EQ(site.body.find(pattern(9)), std::string::npos);
  fs::remove_all(root);
}

// A whole plain file sent to a GET leaves what it was made from (the basis a
// transport may answer the same target from again); nothing else does, since
// its head would not follow from the target and the file's status alone.
TEST_F(StaticFileTest, OnlyWholeFilesOfKnownTypeSentToAGetLeaveABasis) {
  const FileServer handler(root_, &types(), files(), {{"qkserver.key"}, {9}});
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* method;
    const char* target;
    Fields headers;
    bool basis;
  } cases[] = {
      {"GET", "/a.mp4", {}, true},
      {"GET", "/a.mp4?x=1", {}, true},
      {"GET", "/epoch.mp4", {}, true},  // no Last-Modified, either time
      {"GET", "/sub/inner.txt", {}, true},
      {"GET", "/a.mp4", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:00:00 GMT"}}, true},
      {"HEAD", "/a.mp4", {}, false},
      {"POST", "/a.mp4", {}, false},
      {"GET", "/a.mp4", {{"Range", "bytes=0-9"}}, false},
      {"GET", "/a.mp4", {{"If-Modified-Since", kDate}}, false},  // 304
      {"GET", "/noext", {}, false},                              // type sniffed
      {"GET", "/page.unknown", {}, false},
      {"GET", "/site/", {}, false},            // an index page in a folder's place
      {"GET", "/site/index.html", {}, false},  // a redirect
      {"GET", "/sub/", {}, false},
      {"GET", "/sub", {}, false},
      {"GET", "/missing.mp4", {}, false},
      {"GET", "/pipe.mp4", {}, false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    std::string target = c.target;
    if (size_t q = target.find('?'); q != std::string::npos) {
      req.rawQuery = target.substr(q + 1);
      target.resize(q);
    }
    req.path = target;
    for (const auto& [name, value] : c.headers) req.headers.add(name, value);
    Response w;
    handler.handle(w, req);
    EXPECT_EQ(w.basis().set, c.basis) << c.method << " " << c.target;
    if (c.basis) {
      EXPECT_EQ(w.basis().local, root_ + target) << c.target;
    }
  }
  // A file of a size the export writes could be the key under another name.
  writeFile(root_ + "/nine.txt", pattern(9));
  Response w;
  Request req;
  req.method = "GET";
  req.path = "/nine.txt";
  handler.handle(w, req);
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.basis().set);
  fs::remove(root_ + "/nine.txt");
}

// Answering again from a basis gives the file as it is, and only while it is the
// same file with the same size and modification time; after any change the
// handler answers afresh, and that answer's basis holds again.
TEST_F(StaticFileTest, AnswerAgainOnlyWhileTheFileIsUnchanged) {
  const std::string dir = base_ + "/again";
  makeDir(dir);
  const std::string path = dir + "/clip.mp4";
  const FileServer handler(dir, &types(), files());
  Request req;
  req.method = "GET";
  req.path = "/clip.mp4";
  ReplyBasis basis;
  auto fresh = [&] {
    Response w;
    handler.handle(w, req);
    ASSERT_TRUE(w.basis().set);
    basis = w.basis();
  };
  auto again = [&](std::string* body = nullptr) {
    Response w;
    const bool ok = handler.answerAgain(req, basis, w);
    if (ok) {
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.body().size(), basis.status.size);
      if (body) *body = resolveBody(w.body());
    } else {
      EXPECT_TRUE(w.body().empty());
      EXPECT_FALSE(w.statusWritten());
    }
    return ok;
  };
  writeFile(path, "first");
  fresh();
  std::string body;
  EXPECT_TRUE(again(&body));
  EXPECT_EQ(body, "first");

  const struct {
    const char* change;
    std::function<void()> apply;
  } changes[] = {
      {"longer", [&] { writeFile(path, "first, longer"); }},
      {"same size, time put back", [&] { writeFile(path, "FIRST, LONGER"); }},
      {"time only", [&] { writeFile(path, "FIRST, LONGER", kTime + 1); }},
      {"renamed over",
       [&] {
         writeFile(dir + "/next", "renamed over", kTime + 1);
         ASSERT_EQ(::rename((dir + "/next").c_str(), path.c_str()), 0);
       }},
      {"a hard link made", [&] { ASSERT_EQ(::link(path.c_str(), (dir + "/l").c_str()), 0); }},
  };
  for (const auto& c : changes) {
    c.apply();
    EXPECT_FALSE(again()) << c.change;
    fresh();
    EXPECT_TRUE(again(&body)) << c.change;
    EXPECT_EQ(body, readAll(path)) << c.change;
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(again());
  ::mkdir(path.c_str(), 0755);  // the name now a folder
  EXPECT_FALSE(again());
  fs::remove_all(dir);
}

// A pair the user put at the root before start-up, of sizes the export never
// writes, is withheld under other names too, also after it is rewritten in place.
TEST_F(StaticFileTest, KeyFilesFoundAtStartAreWithheldUnderOtherNames) {
  const std::string root = base_ + "/ownkey";
  makeDir(root);
  writeFile(root + "/qkserver.key", "the user's own key");
  ASSERT_EQ(::link((root + "/qkserver.key").c_str(), (root + "/alias.txt").c_str()), 0);
  writeFile(root + "/other.txt", "the user's own key");
  const FileServer handler(root, &types(), files(), {{"qkserver.key", "qkserver.pem"}, {9, 17}});
  EXPECT_EQ(serveBy(handler, "GET", "/alias.txt").status, 404);
  EXPECT_EQ(serveBy(handler, "GET", "/other.txt").status, 200);
  writeFile(root + "/qkserver.key", "a longer key, written into the same file");
  EXPECT_EQ(serveBy(handler, "GET", "/alias.txt").status, 404);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qk::http
