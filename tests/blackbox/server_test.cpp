// The running binary over a raw socket: the chain's headers, the server's own
// answers, connection handling, and start-up's statuses and fatal lines.
#include <gtest/gtest.h>

#include <regex>

#include "blackbox/harness.h"

namespace {

using namespace qktest;

// Only the shape is checked, digits at each place and one space at the end, so "1234/56/78
// 90:12:34 " passes too.
const std::regex kLogLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// Searches rather than matches the whole string, so the message may follow the time stamp.
bool hasLogForm(const std::string& s) { return std::regex_search(s, kLogLine); }

// Each search resumes one character after the start of the last hit, so overlapping hits count
// too: "aa" is found twice in "aaa".
int countOf(const std::string& s, const std::string& needle) {
  int n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

// Gives each test its own directory, holding only a.txt, and its own server process, so no test
// sees connections or files left by another.
class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root / "a.txt", "hello\n");
    // The constructor returns once the port accepts a connection, so tests can send at once. It
    // also returns when the start limit passes; exchange then yields "<connect failed>" and the
    // checks on the reply fail.
    server = std::make_unique<Server>(std::vector<std::string>{"-dir", root.path()});
  }
  // Declared before server, so destroyed after it: the process is killed before the directory it
  // serves is removed.
  TempDir root;
  std::unique_ptr<Server> server;
};

// The request leaves the connection open, so exchange returns after 300 ms of silence following
// the reply, not on a close.
TEST_F(Serving, NotFoundCarriesCorsAndNoCacheButNoCacheControl) {
  std::string r = exchange(server->port(), "GET /missing.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(headerValue(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(headerValue(r, "Access-Control-Allow-Methods"),
            "GET, HEAD, OPTIONS, POST, PUT, DELETE");
  EXPECT_EQ(headerValue(r, "Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(headerValue(r, "Access-Control-Expose-Headers"),
            "Content-Length, Content-Range, Accept-Ranges");
  EXPECT_EQ(headerValue(r, "Pragma"), "no-cache");
  EXPECT_EQ(headerValue(r, "Expires"), "0");
  EXPECT_EQ(headerValue(r, "Cache-Control"), "<none>");
  EXPECT_EQ(headerValue(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(headerValue(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_NE(headerValue(r, "Date"), "<none>");
  EXPECT_EQ(bodyOf(r), "404 page not found\n");
}

TEST_F(Serving, PreflightOnAnyPath) {
  // One path exists and the other does not; the 204 must come out the same, so it cannot depend on
  // a file lookup.
  for (const char* path : {"/a.txt", "/nowhere/at/all"}) {
    std::string r =
        exchange(server->port(), std::string("OPTIONS ") + path +
                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.substr(0, 25), "HTTP/1.1 204 No Content\r\n") << path;
    EXPECT_EQ(headerValue(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(headerValue(r, "Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(headerValue(r, "Content-Length"), "<none>");
    EXPECT_EQ(bodyOf(r), "");
  }
  // Lower-case "options" is no preflight.
  std::string r = exchange(server->port(), "options /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  // Method names are case-sensitive, so this request is handled like any other for a missing file
  // and ends in the 404.
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 404");
}

TEST_F(Serving, AsteriskOptionsAnsweredByTheServer) {
  // The three body bytes "abc" must be read and dropped before the next request is parsed; left in
  // place, they would turn its method into "abcGET".
  std::string r = exchange(server->port(),
                           "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                           "GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  // The search starts at offset 5 to pass over the "HTTP/1.1" that opens the first reply. If no
  // second reply came, first takes the whole text and second is empty, which fails the checks on
  // it.
  std::string first = r.substr(0, r.find("HTTP/1.1", 5));
  EXPECT_EQ(first.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(headerValue(first, "Content-Length"), "0");
  EXPECT_EQ(headerValue(first, "Access-Control-Allow-Origin"), "<none>");
  // Other methods on "*" reach the prefix handler: the plain 404, with CORS.
  std::string second = r.substr(first.size());
  EXPECT_EQ(second.substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(headerValue(second, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(headerValue(second, "Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
}

// An absolute URL without a path and a CONNECT authority are well-formed targets, so they get the
// 404, whereas "GET noslash" in the malformed cases below gets a 400.
TEST_F(Serving, TargetsWithoutLeadingSlashGetPlain404) {
  for (const char* req : {"GET http://example.test HTTP/1.1\r\nHost: x\r\n\r\n",
                          "CONNECT example.test:443 HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    std::string r = exchange(server->port(), req);
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 404") << req;
    EXPECT_EQ(bodyOf(r), "404 page not found\n");
  }
}

TEST_F(Serving, PipelinedKeepAliveAnsweredInOrderAndBodiesDropped) {
  // The bodies look like the start of a request: five bytes "GET /" under Content-Length, and one
  // four-byte chunk "GET ". If either were left unread, it would run into the next request line
  // and the counts below would change.
  std::string r = exchange(server->port(),
                           "GET /m1 HTTP/1.1\r\nHost: x\r\n\r\n"
                           "POST /m2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /"
                           "PUT /m3 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "4\r\nGET \r\n0\r\n\r\n"
                           "OPTIONS /m4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(countOf(r, "HTTP/1.1 404 Not Found\r\n"), 3);
  EXPECT_EQ(countOf(r, "HTTP/1.1 204 No Content\r\n"), 1);
  // The three 404s read alike, so the order shows in a 404 standing before the 204 of the last
  // request.
  EXPECT_LT(r.find("404"), r.find("204"));
}

TEST_F(Serving, ConnectionCloseAndHttp10) {
  struct Case {
    std::string request;
    std::string connectionHeader;
    bool closes;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", true},
      {"GET /x HTTP/1.0\r\n\r\n", "<none>", true},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n", "<none>", false},
  };
  for (const Case& c : cases) {
    // Two requests back to back: a closing connection answers only the first.
    std::string r = exchange(server->port(), c.request + c.request);
    EXPECT_EQ(headerValue(r, "Connection"), c.connectionHeader) << c.request;
    // The needle leaves out the version, so that it counts HTTP/1.0 and HTTP/1.1 replies alike.
    EXPECT_EQ(countOf(r, " 404 Not Found\r\n"), c.closes ? 1 : 2) << c.request;
    // The reply carries the version of the request, also when an HTTP/1.0 client asked for
    // keep-alive.
    EXPECT_EQ(r.substr(0, 8),
              c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0" : "HTTP/1.1");
  }
}

TEST_F(Serving, HeadHasGetHeadersWithoutBody) {
  std::string get = exchange(server->port(), "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = exchange(server->port(), "HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  // A HEAD reply announces the length of the body that GET would send, although none follows.
  EXPECT_EQ(headerValue(head, "Content-Length"), headerValue(get, "Content-Length"));
  EXPECT_EQ(headerValue(head, "Content-Type"), headerValue(get, "Content-Type"));
  EXPECT_EQ(bodyOf(head), "");
}

TEST_F(Serving, MalformedRequestsGet400AndServingGoesOn) {
  const char* bad[] = {
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GARBAGE\r\n\r\n",
      "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /x HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
      "GET noslash HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const char* req : bad) {
    // A valid request follows each bad one on the same connection. Comparing the whole output
    // below shows that it gets no answer, since nothing after a malformed head can be relied on to
    // start a request.
    std::string r =
        exchange(server->port(), std::string(req) + "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    // This reply is compared in full: it has no Date, no CORS fields and no Content-Length, so the
    // close of the connection marks the end of its body.
    EXPECT_EQ(r,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request")
        << req;
  }
  // Uses a new connection, which shows that the process outlived the malformed requests.
  EXPECT_EQ(exchange(server->port(), "OPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12),
            "HTTP/1.1 204");
}

// Framing two parsers could read differently is refused and the connection
// closed, so a body can never be taken for a second request; the plain forms
// stay accepted, a second request after them answered on the same connection.
TEST_F(Serving, AmbiguousFramingIsRefusedAndClosed) {
  // Appended to accepted requests: its own 200 proves that the body before it was consumed to
  // exactly the right byte.
  const std::string next = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string request;
    std::string statuses;  // the status codes of every reply, in order
    bool closed;
  };
  // A coding the server does not implement gets 501 when it stands alone or before a final
  // chunked. A chunked that is repeated or not last gets 400, as do an unknown coding beside
  // Content-Length and any Transfer-Encoding in the HTTP/1.0 cases, even with keep-alive.
  const Case cases[] = {
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400", true},
      {"GET /a.txt HTTP/1.1\r\nHost: x y\r\n\r\n", "400", true},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501", true},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "501", true},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400", true},
      // Beast alone reads no body here, so the chunk would be the next request.
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
       "0\r\n\r\n",
       "400", true},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked ,chunked\r\n\r\n"
       "0\r\n\r\n",
       "400", true},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n"
       "\r\nhello",
       "400", true},
      {"POST /a.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400", true},
      {"POST /a.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "0\r\n\r\n",
       "400", true},
      // Accepted: one chunked coding (an empty list element is allowed), with
      // extensions and a trailer; Content-Length alone; HTTP/1.0 with it.
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n" +
           next,
       "200 200", false},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n" + next,
       "200 200", false},
      {"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + next, "200 200",
       false},
      {"POST /a.txt HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", "200", true},
      {"GET /a.txt HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "200", false},
      {"GET /a.txt HTTP/1.1\r\nHost:\r\n\r\n", "200", false},
  };
  // Captures the code of each status line; the "HTTP/1." prefix keeps the words "400 Bad Request"
  // in a reply's body from counting as another reply.
  const std::regex statusLine(R"(HTTP/1\.[01] (\d{3}) )");
  for (const Case& c : cases) {
    bool closed = false;
    // closed tells a connection the server ended from one that merely fell silent for 300 ms,
    // which the status codes alone cannot show.
    const std::string r = exchange(server->port(), c.request, 300, &closed);
    std::string statuses;
    // Joins the codes with single spaces, so two successful replies give "200 200" and an
    // unexpected extra reply shows up as an extra code.
    for (auto it = std::sregex_iterator(r.begin(), r.end(), statusLine);
         it != std::sregex_iterator(); ++it)
      statuses += (statuses.empty() ? "" : " ") + (*it)[1].str();
    EXPECT_EQ(statuses, c.statuses) << c.request;
    EXPECT_EQ(closed, c.closed) << c.request;
  }
}

// Chunk lines and trailers are held to the head's limit: an extension or a
// trailer line that never ends gets 431 and the connection closes, instead of
// growing the server's memory.
TEST_F(Serving, EndlessChunkExtensionOrTrailerGets431) {
  const std::string head = "POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 2 << 20 is 2097152 bytes, about twice the 1052672 used in the next test, and holds no line
  // end, so the server has to refuse while the line is still incomplete.
  const std::string endless = std::string(2 << 20, 'a');
  for (const std::string& req : {head + "5;a=" + endless, head + "0\r\nX-T: " + endless}) {
    bool closed = false;
    // The server may answer and close before all the bytes are sent; exchange then stops sending
    // and still reads what has arrived.
    const std::string r = exchange(server->port(), req, 2000, &closed);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(closed);
  }
}

TEST_F(Serving, OversizedHeaderGets431) {
  // The value alone has 1052672 bytes; with the 33 bytes before it and the 4 after it the head is
  // 37 bytes longer than the accepted one below.
  std::string big =
      "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1052672, 'a') + "\r\n\r\n";
  std::string r = exchange(server->port(), big, 2000);
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(bodyOf(r), "431 Request Header Fields Too Large");
  // Just under the limit is fine.
  std::string line = "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: ";
  // Subtracting the 33 bytes of line and the 4 of the closing "\r\n\r\n" leaves 1052635 for the
  // value, so the whole head is exactly 1052672 bytes. The 404 shows it was parsed and handled.
  std::string ok = line + std::string(1052672 - line.size() - 4, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(server->port(), ok, 2000).substr(0, 12), "HTTP/1.1 404");
}

TEST(ServingCache, CacheOptionDropsNoCacheHeaders) {
  TempDir root;
  Server server({"-dir", root.path(), "-cache"});
  for (const char* req :
       {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    std::string r = exchange(server.port(), req);
    EXPECT_EQ(headerValue(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(headerValue(r, "Cache-Control"), "<none>");
    EXPECT_EQ(headerValue(r, "Pragma"), "<none>");
    EXPECT_EQ(headerValue(r, "Expires"), "<none>");
  }
}

TEST(StartUp, BannerAndServingOnTheGivenPort) {
  TempDir root;
  Server server({"-dir", hostPath(root.path())});
  // The banner is written before the port opens, so it is already in the output file when the
  // constructor has seen a connection succeed.
  std::string out = server.out();
  EXPECT_NE(out.find("serving : " + hostPath(root.path()) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("port    : " + std::to_string(server.port()) + "\n"), std::string::npos);
  EXPECT_EQ(server.err(), "");
}

TEST(StartUp, MissingDirIsFatal) {
  TempDir tmp;
  // The directory is given relative to the working directory, and the message must name it as an
  // absolute path.
  RunResult r = runQkserv({"-dir", "nope"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  // The directory is checked before the banner is printed, so standard output stays empty.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(hasLogForm(r.err)) << r.err;
  EXPECT_NE(
      r.err.find(" serving dir not found or not a directory: " + hostPath(tmp / "nope") + "\n"),
      std::string::npos)
      << r.err;
  // A path that exists but is a regular file gets the same message as a missing one.
  writeFile(tmp / "file", "x");
  r = runQkserv({"-dir", hostPath(tmp / "file")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("serving dir not found or not a directory: " + hostPath(tmp / "file") + "\n"),
      std::string::npos)
      << r.err;
}

TEST(StartUp, InvalidPortEndsAfterBanner) {
  TempDir root;
  // 70000 is above the highest TCP port, 65535, yet it passes option parsing: the exit status is 1
  // rather than the 2 of an option error, and the banner still shows the number before listening
  // fails.
  RunResult range = runQkserv({"-port", "70000", "-dir", root.path()});
  EXPECT_EQ(range.status, 1);
  EXPECT_NE(range.out.find("port    : 70000\n"), std::string::npos);
  EXPECT_NE(range.err.find(" server stopped: listen tcp :70000: invalid port\n"), std::string::npos)
      << range.err;
}

TEST(StartUp, TakenPortEndsAfterBanner) {
  TempDir root;
  // Stays alive to the end of the test and so holds the port while the second process tries to
  // bind it.
  Server first({"-dir", root.path()});
  const std::string port = std::to_string(first.port());
  RunResult taken = runQkserv({"-port", port, "-dir", root.path()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.out.find("Press Ctrl+C to stop.\n"), std::string::npos);
  EXPECT_TRUE(hasLogForm(taken.err));
  // This part of the message is the same on both systems; the reason after "bind: " is the
  // system's own wording.
  const std::string stopped = " server stopped: listen tcp :" + port + ": bind: ";
  EXPECT_NE(taken.err.find(stopped), std::string::npos) << taken.err;
  // The system's words for a port in use.
  if (windowsProgram() && taken.err.find(stopped + "access denied\n") != std::string::npos)
    GTEST_SKIP() << "Wine 8: binding a port that a socket holds with SO_EXCLUSIVEADDRUSE fails "
                    "with WSAEACCES, not WSAEADDRINUSE as on Windows (docs/wine.md)";
  EXPECT_NE(taken.err.find(windowsProgram() ? "only one usage of each socket address"
                                            : "address already in use"),
            std::string::npos)
      << taken.err;
}

TEST(StartUp, OptionErrorsAndHelp) {
  RunResult bad = runQkserv({"-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -x\n");
  EXPECT_EQ(bad.out.substr(0, 9), "\nDORavod ");
  EXPECT_NE(bad.out.find("\n\nUsage:\n  qkserv [options]\n"), std::string::npos);
  // The last 30 characters are compared, so nothing may be printed after the closing line of the
  // help.
  EXPECT_EQ(bad.out.substr(bad.out.size() - 30), "  https://doravod.example.org\n");

  RunResult help = runQkserv({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // An option error prints the same help as a request for it; the two runs differ only in exit
  // status and standard error.
  EXPECT_EQ(help.out, bad.out);
}

}  // namespace
