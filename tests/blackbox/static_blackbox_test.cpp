// File replies of the running binary over a raw socket: large files and ranges
// arrive byte-exact with exactly the announced length, a range at the end of a
// 4 GiB sparse file is as quick as one on a small file, and a client that leaves
// or a file that shrinks mid-body ends only that connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "blackbox/harness.h"

namespace {

using namespace qktest;

size_t contentLength(const std::string& response) {
  return static_cast<size_t>(std::stoull(headerValue(response, "Content-Length")));
}

// Connects, sends the request and reads at most `limit` bytes, then closes.
std::string readSome(int port, const std::string& request, size_t limit) {
  int s = connectLoopback(port);
  if (s < 0) return {};
  (void)!::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  while (got.size() < limit) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(s, buf, std::min(sizeof buf, limit - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return got;
}

class StaticServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    big_ = new std::string(pattern(24 << 20));
    writeFile(*root_ / "big.mp4", *big_);
    server_ = new Server({"-dir", root_->path()});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete big_;
    delete root_;
  }
  static std::string get(const std::string& path, const std::string& extra = "") {
    return exchange(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra +
                                         "Connection: close\r\n\r\n");
  }

  static TempDir* root_;
  static std::string* big_;
  static Server* server_;
};

TempDir* StaticServing::root_;
std::string* StaticServing::big_;
Server* StaticServing::server_;

TEST_F(StaticServing, LargeFileArrivesWhole) {
  std::string r = get("/big.mp4");
  ASSERT_EQ(r.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(headerValue(r, "Content-Type"), "video/mp4");
  EXPECT_EQ(contentLength(r), big_->size());
  EXPECT_TRUE(bodyOf(r) == *big_);
}

TEST_F(StaticServing, HeadSendsNoBody) {
  std::string r =
      exchange(server_->port(), "HEAD /big.mp4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(contentLength(r), big_->size());
  EXPECT_EQ(bodyOf(r), "");
}

TEST_F(StaticServing, SingleRangeFromTheMiddle) {
  std::string r = get("/big.mp4", "Range: bytes=1000000-9999999\r\n");
  ASSERT_EQ(r.substr(0, 28), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(headerValue(r, "Content-Range"),
            "bytes 1000000-9999999/" + std::to_string(big_->size()));
  EXPECT_EQ(contentLength(r), 9000000u);
  EXPECT_TRUE(bodyOf(r) == big_->substr(1000000, 9000000));
}

TEST_F(StaticServing, MultipartRangesByteExact) {
  // Small and large parts, out of order, overlapping: each goes as asked.
  std::string r = get("/big.mp4", "Range: bytes=20000000-23999999, 0-9, -7, 5-6000000\r\n");
  ASSERT_EQ(r.substr(0, 28), "HTTP/1.1 206 Partial Content");
  const std::string ctype = headerValue(r, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.substr(0, prefix.size()), prefix);
  const std::string b = ctype.substr(prefix.size());
  const std::string size = std::to_string(big_->size());
  auto part = [&](size_t first, size_t last, bool lead) {
    return (lead ? "--" : "\r\n--") + b + "\r\nContent-Range: bytes " + std::to_string(first) +
           "-" + std::to_string(last) + "/" + size + "\r\nContent-Type: video/mp4\r\n\r\n" +
           big_->substr(first, last - first + 1);
  };
  const size_t n = big_->size();
  const std::string want = part(20000000, 23999999, true) + part(0, 9, false) +
                           part(n - 7, n - 1, false) + part(5, 6000000, false) + "\r\n--" + b +
                           "--\r\n";
  EXPECT_EQ(contentLength(r), want.size());
  EXPECT_TRUE(bodyOf(r) == want);
}

TEST_F(StaticServing, RangeAtTheEndOfAHugeSparseFile) {
  TempDir dir;
  const std::string path = dir / "huge.ts";
  const uint64_t size = (uint64_t{4} << 30) + 16;
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, "0123456789abcdef", 16, static_cast<off_t>(size - 16)), 16);
  ::close(fd);
  writeFile(dir / "small.ts", pattern(4096));
  Server s({"-dir", dir.path()});
  // A first request, so that neither timed one pays for what a server does once
  // (under Wine, the first use of a file or socket is slow). Each reply ends with
  // the connection, so the idle bound only ends a reply that never comes.
  exchange(s.port(), "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2000);

  auto timed = [&](const std::string& req, std::string& out) {
    const auto start = std::chrono::steady_clock::now();
    out = exchange(s.port(), req, 2000);
    return std::chrono::steady_clock::now() - start;
  };
  std::string huge, small;
  const auto hugeTook = timed(
      "GET /huge.ts HTTP/1.1\r\nHost: x\r\nRange: bytes=-16\r\nConnection: close\r\n\r\n", huge);
  const auto smallTook = timed(
      "GET /small.ts HTTP/1.1\r\nHost: x\r\nRange: bytes=-16\r\nConnection: close\r\n\r\n", small);
  EXPECT_EQ(headerValue(huge, "Content-Range"), "bytes 4294967296-4294967311/4294967312");
  EXPECT_EQ(bodyOf(huge), "0123456789abcdef");
  EXPECT_EQ(bodyOf(small), pattern(4096).substr(4080));
  // Both are answered at once; the huge file is not read.
  EXPECT_LT(hugeTook, std::chrono::milliseconds(500));
  EXPECT_LT(hugeTook, smallTook + std::chrono::milliseconds(200));
}

TEST_F(StaticServing, ClientLeavingMidBodyEndsOnlyItsConnection) {
  for (int i = 0; i < 20; ++i) {
    std::string part =
        readSome(server_->port(), "GET /big.mp4 HTTP/1.1\r\nHost: x\r\n\r\n", 100000);
    ASSERT_GE(part.size(), 1000u);
  }
  EXPECT_EQ(::waitpid(server_->pid(), nullptr, WNOHANG), 0);  // still running
  std::string r = get("/big.mp4", "Range: bytes=0-3\r\n");
  EXPECT_EQ(bodyOf(r), big_->substr(0, 4));
}

TEST_F(StaticServing, FileShrinkingMidBodyEndsTheConnectionShort) {
  TempDir dir;
  const std::string path = dir / "grow.mp4";
  const std::string data = pattern(64 << 20);
  writeFile(path, data);
  Server s({"-dir", dir.path()});
  int sock = connectLoopback(s.port());
  ASSERT_GE(sock, 0);
  const std::string req = "GET /grow.mp4 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(sock, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[65536];
  bool truncated = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (!truncated && got.size() > 100000) {
      ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
      truncated = true;
    }
  }
  ::close(sock);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(contentLength(got), data.size());
  const std::string body = bodyOf(got);
  // The connection ends short of the announced length, with no filler. Bytes
  // that sendfile queued before the truncation may read back changed (they are
  // taken from the file when they leave), so only those below the new size and
  // those received before it are compared.
  EXPECT_LT(body.size(), data.size());
  const size_t kept = std::min<size_t>(body.size(), 1 << 20);
  EXPECT_TRUE(body.compare(0, kept, data, 0, kept) == 0);
  EXPECT_EQ(::waitpid(s.pid(), nullptr, WNOHANG), 0);
}

TEST_F(StaticServing, RedirectAndRevalidationOverTheWire) {
  TempDir dir;
  ::mkdir((dir / "media").c_str(), 0755);
  writeFile(dir / "media/a b.mp4", "x");
  Server s({"-dir", dir.path()});
  std::string r =
      exchange(s.port(), "GET /media?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.substr(0, 30), "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(headerValue(r, "Location"), "media/?x=1");
  r = exchange(s.port(), "GET /media/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(bodyOf(r).find("<a href=\"a%20b.mp4\">a b.mp4</a>\n"), std::string::npos);
  r = exchange(s.port(), "GET /media/a%20b.mp4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string lm = headerValue(r, "Last-Modified");
  ASSERT_NE(lm, "<none>");
  r = exchange(s.port(), "GET /media/a%20b.mp4 HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + lm +
                             "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.substr(0, 25), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(headerValue(r, "Content-Length"), "<none>");
  EXPECT_EQ(bodyOf(r), "");
}

}  // namespace

// Every refresh gets the file as it is now, however it was changed since the
// last request for it: rewritten, replaced by rename, removed, or made again.
TEST_F(StaticServing, EveryRequestSeesTheFileAsItIsNow) {
  const std::string path = *root_ / "live.m3u8";
  auto body = [&] { return bodyOf(get("/live.m3u8")); };
  writeFile(path, "#EXTM3U\n#1\n");
  EXPECT_EQ(body(), "#EXTM3U\n#1\n");
  EXPECT_EQ(body(), "#EXTM3U\n#1\n");
  writeFile(path, "#EXTM3U\n#2 rewritten in place\n");
  EXPECT_EQ(body(), "#EXTM3U\n#2 rewritten in place\n");
  writeFile(*root_ / "next.tmp", "#EXTM3U\n#3 renamed over\n");
  ASSERT_EQ(::rename((*root_ / "next.tmp").c_str(), path.c_str()), 0);
  EXPECT_EQ(body(), "#EXTM3U\n#3 renamed over\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(get("/live.m3u8").substr(0, 22), "HTTP/1.1 404 Not Found");
  writeFile(path, "#EXTM3U\n#4 made again\n");
  EXPECT_EQ(body(), "#EXTM3U\n#4 made again\n");
}

namespace {

// One keep-alive connection: a request, then its whole response (by its
// Content-Length), at a time.
class KeptConnection {
 public:
  explicit KeptConnection(int port) : s_(connectLoopback(port)) {}
  ~KeptConnection() {
    if (s_ >= 0) ::close(s_);
  }
  std::string ask(const std::string& request) {
    if (s_ < 0 || ::send(s_, request.data(), request.size(), MSG_NOSIGNAL) !=
                      static_cast<ssize_t>(request.size()))
      return "<send failed>";
    size_t headEnd;
    while ((headEnd = got_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return "<no head>";
    const std::string length = headerValue(got_.substr(0, headEnd + 4), "Content-Length");
    const size_t total = headEnd + 4 + (length == "<none>" ? 0 : std::stoull(length));
    while (got_.size() < total)
      if (!more()) return "<short body>";
    std::string response = got_.substr(0, total);
    got_.erase(0, total);
    return response;
  }

 private:
  bool more() {
    pollfd p{s_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(s_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int s_;
  std::string got_;
};

std::string withoutDate(std::string response) {
  const size_t at = response.find("\r\nDate: ");
  if (at != std::string::npos) response.erase(at, response.find("\r\n", at + 2) - at);
  return response;
}

const char kAgain[] = "HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n";
// The same request with a condition that holds (a field the file handler
// reads): the handler chain answers it, never the reply memo.
const char kByTheChain[] =
    "HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\nAccept: */*\r\nIf-None-Match: \"never\"\r\n\r\n";

}  // namespace

// A plain GET of a file asked for before may be answered from the head kept for
// it: that answer is the handler chain's own, byte for byte apart from Date, for
// every kind of target.
TEST_F(StaticServing, RepeatedGetsAnswerAsTheChainDoes) {
  TempDir dir;
  ::mkdir((dir / "site").c_str(), 0755);
  writeFile(dir / "site/index.html", "<p>index</p>");
  writeFile(dir / "a b.mp4", pattern(3000));
  writeFile(dir / "seg.ts", pattern(100000));  // sent by sendfile, not with the head
  writeFile(dir / "live.m3u8", "#EXTM3U\n");
  writeFile(dir / "notes.txt", "");
  writeFile(dir / "noext", "\x89PNG\r\n\x1A\n");
  Server s({"-dir", dir.path()});
  KeptConnection c(s.port());
  for (const char* target :
       {"/a%20b.mp4", "/seg.ts", "/seg.ts?v=2", "/live.m3u8", "/notes.txt", "/noext", "/site/",
        "/site", "/missing.mp4", "//seg.ts", "/./live.m3u8"}) {
    const std::string first = c.ask(std::string("GET ") + target + " " + kAgain);
    const std::string second = c.ask(std::string("GET ") + target + " " + kAgain);
    const std::string chain = c.ask(std::string("GET ") + target + " " + kByTheChain);
    EXPECT_EQ(withoutDate(first), withoutDate(chain)) << target;
    EXPECT_EQ(withoutDate(second), withoutDate(chain)) << target;
    EXPECT_NE(headerValue(second, "Date"), "<none>") << target;
  }
  EXPECT_EQ(bodyOf(c.ask("GET /seg.ts " + std::string(kAgain))), pattern(100000));
  // A kept answer given to a request of another form (HTTP/1.0 keeping the
  // connection open) is rendered from the kept fields as the chain's own is.
  const std::string old = "GET /a%20b.mp4 HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n";
  const std::string oldAgain = c.ask(old + "\r\n");
  const std::string oldByTheChain = c.ask(old + "If-None-Match: \"never\"\r\n\r\n");
  EXPECT_EQ(withoutDate(oldAgain), withoutDate(oldByTheChain));
  EXPECT_NE(oldAgain.find("Connection: keep-alive\r\n"), std::string::npos);
}

// Every request sees the file as it is when it arrives, however often it changes
// between two requests on one connection: rewritten longer or in place, given a
// new time, replaced by rename, removed and made again, written through another
// link, or its directory moved away and made anew.
TEST_F(StaticServing, RepeatedGetsSeeEveryChangeBetweenThem) {
  TempDir dir;
  const std::string folder = dir / "v";
  const std::string path = folder + "/clip.mp4";
  ::mkdir(folder.c_str(), 0755);
  Server s({"-dir", dir.path()});
  KeptConnection c(s.port());
  const std::string again = std::string("GET /v/clip.mp4 ") + kAgain;
  const std::string byTheChain = std::string("GET /v/clip.mp4 ") + kByTheChain;
  std::string content = "first";
  writeFile(path, content);
  int failures = 0;
  for (int i = 0; i < 4000 && failures < 5; ++i) {
    const bool present = changeServedFile(dir, i, content);
    const std::string r = c.ask(again);
    bool ok;
    if (present) {
      struct stat st {};
      ::stat(path.c_str(), &st);
      ok = r.starts_with("HTTP/1.1 200 OK\r\n") && bodyOf(r) == content &&
           headerValue(r, "Content-Length") == std::to_string(content.size()) &&
           headerValue(r, "Last-Modified") == httpDate(st.st_mtime);
    } else {
      ok = r.starts_with("HTTP/1.1 404 Not Found\r\n");
    }
    // And the chain, asked the same at once, answers the same.
    ok = ok && withoutDate(r) == withoutDate(c.ask(byTheChain));
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "round " << i << " (change " << i % 8 << "):\n" << r;
    }
  }
  EXPECT_EQ(failures, 0);
}
