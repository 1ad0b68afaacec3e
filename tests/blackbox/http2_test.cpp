// HTTP/2 over TLS against the running binary: curl chooses h2 or http/1.1 by ALPN
// and both protocols give the same statuses, headers (lower-case names on HTTP/2)
// and bytes; large bodies arrive whole under flow control, and large request
// bodies are taken; many multiplexed
// streams on few connections all succeed; repeated GETs answered from kept
// fields are the chain's answers and see every change of the file.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "blackbox/harness.h"

namespace {

using namespace qktest;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Reply {
  std::string version;  // as curl reports it: "2" or "1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (lower(n) == name) return v;
    return "<none>";
  }
};

// The reply curl wrote: the head to head, the body to body.
Reply readReply(const std::string& head, const std::string& body) {
  Reply r;
  r.body = readFile(body);
  std::istringstream lines(readFile(head));
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (first) {
      std::istringstream status(line);
      std::string proto;
      status >> proto >> r.status;
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return r;
}

// One curl transfer over TLS; args are curl options before the URL.
Reply curl(const std::string& protocol, const std::string& args, const std::string& url) {
  TempDir io;
  // With -I curl writes the head to the output as well; there is no body then.
  const std::string bodyPath = args == "-I" ? "/dev/null" : io / "body";
  const std::string cmd = "curl -sk --max-time 20 " + protocol + " " + args + " -D '" +
                          (io / "head") + "' -o '" + bodyPath + "' -w '%{http_version}' '" + url +
                          "' >'" + (io / "version") + "' 2>/dev/null";
  (void)!std::system(cmd.c_str());
  Reply r = readReply(io / "head", io / "body");
  r.version = readFile(io / "version");
  return r;
}

// Transfers of url over one HTTP/2 connection in turn (curl keeps it across
// --next), one per entry of args (curl options before the URL).
std::vector<Reply> curlInTurn(const std::vector<std::string>& args, const std::string& url) {
  TempDir io;
  std::string cmd = "curl";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) cmd += " --next";
    cmd += " -sk --max-time 20 --http2 " + args[i] + " -D '" + (io / ("head" + n)) + "' -o '" +
           (io / ("body" + n)) + "' -w '%{num_connects}' '" + url + "'";
  }
  cmd += " >'" + (io / "connects") + "' 2>/dev/null";
  (void)!std::system(cmd.c_str());
  EXPECT_EQ(readFile(io / "connects"), "1" + std::string(args.size() - 1, '0')) << url;
  std::vector<Reply> replies;
  for (size_t i = 0; i < args.size(); ++i)
    replies.push_back(
        readReply(io / ("head" + std::to_string(i)), io / ("body" + std::to_string(i))));
  return replies;
}

// curl's option for a field the file handler reads, with a condition that holds:
// the handler chain answers such a request, never the reply memo.
const char kByTheChain[] = "-H 'If-None-Match: \"never\"'";

// The reply with what may rightly differ between two transfers taken out: the
// Date, and the random multipart boundary.
std::pair<std::multimap<std::string, std::string>, std::string> comparable(const Reply& r) {
  std::multimap<std::string, std::string> headers;
  std::string boundary;
  const std::string type = r.header("content-type");
  if (size_t at = type.find("boundary="); at != std::string::npos) boundary = type.substr(at + 9);
  auto scrub = [&](std::string s) {
    if (boundary.empty()) return s;
    for (size_t at; (at = s.find(boundary)) != std::string::npos;)
      s.replace(at, boundary.size(), "BOUNDARY");
    return s;
  };
  for (const auto& [n, v] : r.headers)
    if (lower(n) != "date") headers.emplace(lower(n), scrub(v));
  return {headers, scrub(r.body)};
}

class Http2OverTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    big_ = new std::string(pattern(5 << 20));
    writeFile(*root_ / "big.mp4", *big_);
    writeFile(*root_ / "a.txt", "hello over both protocols\n");
    server_ = new Server({"-https", "-dir", root_->path()});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete big_;
    delete root_;
  }
  static std::string url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  static TempDir* root_;
  static std::string* big_;
  static Server* server_;
};
TempDir* Http2OverTls::root_ = nullptr;
std::string* Http2OverTls::big_ = nullptr;
Server* Http2OverTls::server_ = nullptr;

TEST_F(Http2OverTls, BothProtocolsGiveTheSameReplies) {
  const std::string lastModified = curl("--http2", "-I", url("/big.mp4")).header("last-modified");
  ASSERT_NE(lastModified, "<none>");
  struct Case {
    const char* what;
    std::string args;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"a range", "-H 'Range: bytes=100-199'", "/big.mp4", 206},
      {"a multipart range", "-H 'Range: bytes=0-9,1000-1099,-20'", "/big.mp4", 206},
      {"a 304", "-H 'If-Modified-Since: " + lastModified + "'", "/big.mp4", 304},
      {"a 404", "", "/missing.mp4", 404},
      {"a whole file", "", "/a.txt", 200},
      {"a whole large file", "", "/big.mp4", 200},
      {"HEAD", "-I", "/big.mp4", 200},
      {"a listing", "", "/", 200},
      {"a preflight", "-X OPTIONS", "/any/path", 204},
      {"OPTIONS *", "-X OPTIONS --request-target '*'", "/", 200},
      {"a range past the end", "-H 'Range: bytes=99999999-'", "/big.mp4", 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply h2 = curl("--http2", c.args, url(c.path));
    const Reply h1 = curl("--http1.1", c.args, url(c.path));
    EXPECT_EQ(h2.version, "2");
    EXPECT_EQ(h1.version, "1.1");
    EXPECT_EQ(h2.status, c.status);
    EXPECT_EQ(h1.status, c.status);
    for (const auto& [name, value] : h2.headers) EXPECT_EQ(name, lower(name));
    const auto [h2Headers, h2Body] = comparable(h2);
    const auto [h1Headers, h1Body] = comparable(h1);
    EXPECT_EQ(h2Headers, h1Headers);
    EXPECT_TRUE(h2Body == h1Body) << h2Body.size() << " vs " << h1Body.size() << " bytes";
  }
  // The range and the multipart parts carry the file's own bytes.
  EXPECT_EQ(curl("--http2", cases[0].args, url("/big.mp4")).body, big_->substr(100, 100));
  const std::string multi = curl("--http2", cases[1].args, url("/big.mp4")).body;
  EXPECT_NE(multi.find(big_->substr(1000, 100)), std::string::npos);
  EXPECT_NE(multi.find(big_->substr(big_->size() - 20)), std::string::npos);
}

// A first GET of a file and repeated ones on the same connection that differ
// in fields no handler reads (the repeats are answered by the reply memo) get,
// field for field and in order, what the chain gives to a request it must
// answer itself (one with a condition that holds), on both protocols.
TEST_F(Http2OverTls, RepeatedGetsDifferingInUnreadFieldsAnswerAsTheChainDoes) {
  const std::vector<std::string> fields = {
      "-H 'Origin: http://a.example'",
      "-H 'Origin: http://b.example' -H 'Accept-Encoding: gzip, br'",
      "-H 'Referer: http://a.example/page' -H 'Cookie: session=1'",
      "-H 'Authorization: Basic dXNlcjpwYXNz' -H 'Accept-Language: fr'",
      "-H 'User-Agent: other' -H 'Sec-Fetch-Mode: cors' -H 'X-Requested-With: t'",
      "-H 'Accept: video/*' -H 'Cache-Control: no-cache' -H 'Pragma: no-cache'",
      kByTheChain,  // the chain's own answer
  };
  auto withoutDate = [](const Reply& r) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [n, v] : r.headers)
      if (lower(n) != "date") kept.emplace_back(n, v);
    return kept;
  };
  for (const char* protocol : {"--http2", "--http1.1"}) {
    std::vector<std::string> args;
    for (const std::string& f : fields) args.push_back(std::string(protocol) + " " + f);
    const std::vector<Reply> replies = curlInTurn(args, url("/a.txt"));
    ASSERT_EQ(replies.size(), fields.size());
    const Reply& chain = replies.back();
    EXPECT_EQ(chain.status, 200) << protocol;
    for (size_t i = 0; i + 1 < replies.size(); ++i) {
      EXPECT_EQ(replies[i].status, chain.status) << protocol << " " << fields[i];
      EXPECT_EQ(withoutDate(replies[i]), withoutDate(chain)) << protocol << " " << fields[i];
      EXPECT_EQ(replies[i].body, chain.body) << protocol << " " << fields[i];
    }
  }
}

TEST_F(Http2OverTls, LargeBodiesArriveWholeOnParallelStreams) {
  // Three 5 MiB transfers multiplexed on one connection share its window.
  TempDir io;
  const std::string cmd =
      "curl -sk --max-time 60 --http2 -Z --parallel-max 3 -w '%{http_version} "
      "%{http_code}\\n' " +
      url("/big.mp4") + " -o '" + (io / "1") + "' " + url("/big.mp4") + " -o '" + (io / "2") +
      "' " + url("/big.mp4?x") + " -o '" + (io / "3") + "' >'" + (io / "report") + "' 2>/dev/null";
  (void)!std::system(cmd.c_str());
  EXPECT_EQ(readFile(io / "report"), "2 200\n2 200\n2 200\n");
  for (const char* name : {"1", "2", "3"}) EXPECT_TRUE(readFile(io / name) == *big_) << name;
}

TEST_F(Http2OverTls, Http1KeepsOneConnectionForLargeAndSmallReplies) {
  // Small, large, ranged and small again, in turn on one HTTP/1.1 connection
  // (curl keeps its connection across --next).
  TempDir io;
  std::string cmd = "curl";
  auto transfer = [&](const std::string& args, const std::string& path, const std::string& to) {
    cmd += " -sk --max-time 60 --http1.1 -w '%{num_connects} %{http_code}\\n' " + args + " " +
           url(path) + " -o '" + (io / to) + "'";
  };
  transfer("", "/a.txt", "1");
  cmd += " --next";
  transfer("", "/big.mp4", "2");
  cmd += " --next";
  transfer("-r 1000-2999999", "/big.mp4", "3");
  cmd += " --next";
  transfer("", "/a.txt", "4");
  cmd += " >'" + (io / "report") + "' 2>/dev/null";
  (void)!std::system(cmd.c_str());
  EXPECT_EQ(readFile(io / "report"), "1 200\n0 200\n0 206\n0 200\n");
  EXPECT_EQ(readFile(io / "1"), "hello over both protocols\n");
  EXPECT_TRUE(readFile(io / "2") == *big_);
  EXPECT_TRUE(readFile(io / "3") == big_->substr(1000, 2999000));
  EXPECT_EQ(readFile(io / "4"), "hello over both protocols\n");
}

TEST_F(Http2OverTls, ManyMultiplexedRequestsAllSucceed) {
  TempDir io;
  const std::string cmd =
      "h2load -n 2000 -c 4 -m 25 " + url("/a.txt") + " >'" + (io / "out") + "' 2>&1";
  (void)!std::system(cmd.c_str());
  const std::string out = readFile(io / "out");
  EXPECT_NE(out.find("Application protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("2000 succeeded, 0 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("status codes: 2000 2xx"), std::string::npos) << out;
}

// Request bodies far past the first 64 KiB windows, POST and PUT, on one
// connection that serves GETs between them: each answered as a GET would be,
// and none left waiting (curl would take the full --max-time).
TEST_F(Http2OverTls, RequestBodiesOfSeveralMiBAreTakenAndAnswered) {
  TempDir io;
  writeFile(io / "5m", pattern(5 << 20));
  writeFile(io / "200k", pattern(200 << 10));
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Reply> r = curlInTurn({"-X POST --data-binary @'" + (io / "5m") + "'", "",
                                           "-X PUT --data-binary @'" + (io / "200k") + "'", "",
                                           "-X POST --data-binary @'" + (io / "5m") + "'"},
                                          url("/a.txt"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.size(), 5u);
  for (const Reply& reply : r) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello over both protocols\n");
  }
  EXPECT_LT(took, std::chrono::seconds(15));
}

// A plain GET of a file asked for before may be answered by the reply memo:
// that answer is the handler chain's own, apart from Date, for every kind of
// target (a condition that holds sends a request through the chain).
TEST_F(Http2OverTls, RepeatedGetsAnswerAsTheChainDoes) {
  TempDir dir;
  ::mkdir((dir / "site").c_str(), 0755);
  writeFile(dir / "site/index.html", "<p>index</p>");
  writeFile(dir / "a b.mp4", pattern(3000));
  writeFile(dir / "seg.ts", pattern(100000));
  writeFile(dir / "live.m3u8", "#EXTM3U\n");
  writeFile(dir / "notes.txt", "");
  Server s({"-https", "-dir", dir.path()});
  const std::string base = "https://127.0.0.1:" + std::to_string(s.port());
  for (const char* target : {"/a%20b.mp4", "/seg.ts", "/seg.ts?v=2", "/live.m3u8", "/notes.txt",
                             "/site/", "/site", "/missing.mp4", "//seg.ts"}) {
    SCOPED_TRACE(target);
    const std::vector<Reply> r = curlInTurn({"", "", kByTheChain}, base + target);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NE(r[1].header("date"), "<none>");
    EXPECT_TRUE(comparable(r[0]) == comparable(r[2]));
    EXPECT_TRUE(comparable(r[1]) == comparable(r[2]));
  }
}

// Every request sees the file as it is when it arrives, however it changed
// since the request before (see changeServedFile).
TEST_F(Http2OverTls, RepeatedGetsSeeEveryChangeBetweenThem) {
  TempDir dir;
  const std::string path = dir / "v/clip.mp4";
  ::mkdir((dir / "v").c_str(), 0755);
  Server s({"-https", "-dir", dir.path()});
  const std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/v/clip.mp4";
  std::string content = "first";
  writeFile(path, content);
  curlInTurn({"", ""}, url);  // kept
  int failures = 0;
  for (int i = 0; i < 64 && failures < 3; ++i) {
    const bool present = changeServedFile(dir, i, content);
    // The first transfer may be answered from what was kept, the second is.
    const std::vector<Reply> r = curlInTurn({"", "", kByTheChain}, url);
    struct stat st {};
    ::stat(path.c_str(), &st);
    for (size_t k = 0; k < 2; ++k) {
      bool ok = r[k].status == (present ? 200 : 404) && comparable(r[k]) == comparable(r[2]);
      if (present)
        ok = ok && r[k].body == content &&
             r[k].header("content-length") == std::to_string(content.size()) &&
             r[k].header("last-modified") == httpDate(st.st_mtime);
      if (!ok) {
        ++failures;
        ADD_FAILURE() << "round " << i << " (change " << i % 8 << "), transfer " << k << ": "
                      << r[k].status << " " << r[k].body.size() << " bytes";
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
