/*
 * Runs serveHttp2 on a loopback port and drives it from outside: with curl and h2load for whole
 * transfers, and with raw sockets for peers that stop reading or send broken bytes. The fixture's
 * background thread accepts connections and serves each in its own coroutine, while the test body
 * runs on the main thread. The two sides meet in the handler's mutex-guarded list of paths, which
 * shows that a request was handled, and in an atomic count of ended connections. Both change
 * asynchronously, so the tests poll them with a time limit.
 */
#include "server/http2_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qk::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Since 131 is odd, each run of 256 bytes holds every value once, and i / 256 shifts the next run
// by one: byte 0 is 0, byte 1 is 131, byte 256 is 1. The sequence repeats only after 64 KiB, so a
// range served from a slightly wrong offset does not compare equal.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return s;
}

constexpr uint64_t kBigSize = 64ull << 20;  // a sparse file: costs no disk

class TestHandler : public Handler {
 public:
  TestHandler(std::string file, std::string big) : file_(std::move(file)), big_(std::move(big)) {}

  // The path is recorded before the reply is built, so saw() tells that a request was read and
  // dispatched, not that any reply byte was sent. The inner scope releases the lock before files
  // are opened.
  void handle(Response& w, const Request& r) const override {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(r.path);
    }
    Body& body = w.body();
    if (r.path == "/file") {
      body.setFile(FileHandle(::open(file_.c_str(), O_RDONLY | O_CLOEXEC)));
      body.appendFileRegion(0, 300 * 1024);
    } else if (r.path == "/range") {
      w.writeStatus(206);
      body.setFile(FileHandle(::open(file_.c_str(), O_RDONLY | O_CLOEXEC)));
      body.appendFileRegion(1000, 5000);
    } else if (r.path == "/big") {
      body.setFile(FileHandle(::open(big_.c_str(), O_RDONLY | O_CLOEXEC)));
      body.appendFileRegion(0, kBigSize);
    } else {
      plainError(w, 404, "404 page not found");
    }
  }

  bool saw(const std::string& path) const {
    std::lock_guard lock(mu_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }

 private:
  std::string file_, big_;
  mutable std::mutex mu_;
  // Mutable because handle() is const; the serving thread appends while the test thread searches,
  // so both go through mu_.
  mutable std::vector<std::string> paths_;
};

// serveHttp2 over plain TCP (prior knowledge) on a loopback port, run by two
// threads so that the connection's own strand is what keeps it serial.
class Http2TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file_, std::ios::binary) << patternBytes(300 * 1024);
    int fd = ::open(big_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kBigSize)), 0);
    ::close(fd);

    acceptor_.open(tcp::v4());
    // Port 0 lets the kernel pick a free port, which is why port_ is read back only after the
    // bind.
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, so that run() finds work and does not return at once.
    spawn(ioc_.get_executor(), acceptLoop());
    // One thread runs the loop, as each serving thread runs its own.
    threads_.emplace_back([this] { ioc_.run(); });
  }

  // stop() makes run() return even with an accept or a connection pending. The join must come
  // before the members go: destroying a joinable std::thread ends the process, and the loop uses
  // the handler and acceptor.
  void TearDown() override {
    ioc_.stop();
    for (std::thread& t : threads_) t.join();
    ::unlink(file_.c_str());
    ::unlink(big_.c_str());
  }

  Task<void> acceptLoop() {
    for (;;) {
      // A fresh socket each turn, since the accepted one is moved into its own coroutine.
      TcpSocket socket(ioc_.get_executor());
      boost::system::error_code ec;
      co_await acceptor_.async_accept(resumeInto(ec, socket));
      if (ec) co_return;
      spawn(ioc_.get_executor(), serveOne(std::move(socket)));
    }
  }

  // Takes the socket by value so that it lives in the coroutine's frame for the whole connection.
  // The count rises after serveHttp2 completes, so it counts ended connections, not requests.
  Task<void> serveOne(TcpSocket socket) {
    co_await serveHttp2(socket, handler_);
    ++finished_;
  }

  // Polls cond every 10 ms for up to 10 s.
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  // The caller closes the returned descriptor. The receive buffer is set before connect because
  // TCP settles its window scaling in the handshake.
  int connectRaw(int receiveBuffer = 0) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // After 10 seconds without data recv gives -1, so a server that fails to close shows as a
    // failed check instead of a hang.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // A name prefix, not a directory; the process id keeps test processes running side by side
  // apart. It must stay declared before file_, big_ and handler_, whose initializers build on it.
  std::string dir_ = ::testing::TempDir() + "http2_transport_" + std::to_string(::getpid());
  std::string file_ = dir_ + ".file";
  std::string big_ = dir_ + ".big";
  TestHandler handler_{file_, big_};
  asio::io_context ioc_{2};
  TcpAcceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
};

// Returns standard output only and drops the exit status, so a tool that cannot be started shows
// up as a report that does not match.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would end the test process.
bool writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A client session that only produces bytes (it never reads the replies).
class RequestWriter {
 public:
  RequestWriter() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_client_new(&session_, cbs, nullptr);
    nghttp2_session_callbacks_del(cbs);
    // Windows wide open, so that only the socket can hold the server back.
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
    // The SETTINGS value covers only stream windows; the connection's window, stream 0, has to be
    // raised separately.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, (1u << 31) - 1);
  }
  ~RequestWriter() { nghttp2_session_del(session_); }

  // The first call's bytes also carry the client preface and the queued SETTINGS. Header
  // compression state carries over between calls, so the results must go out on one connection in
  // the order they were made.
  std::string get(std::string path) {
    std::string method = "GET", scheme = "http", authority = "localhost";
    auto field = [](std::string_view n, std::string& v) {
      return nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                        reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv nv[] = {field(":method", method), field(":scheme", scheme),
                             field(":authority", authority), field(":path", path)};
    // With no data provider the request ends with its headers. nghttp2 copies the names and values
    // here, so the local strings may go afterwards.
    nghttp2_submit_request(session_, nullptr, nv, std::size(nv), nullptr, nullptr);
    std::string out;
    const uint8_t* p;
    ssize_t n;
    // The pointer holds only until the next call, so each chunk is appended at once; 0 means
    // nothing is left to send.
    while ((n = nghttp2_session_mem_send(session_, &p)) > 0)
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return out;
  }

 private:
  nghttp2_session* session_ = nullptr;
};

TEST_F(Http2TransportTest, CurlGetsTheRepliesWithPriorKnowledge) {
  // One connection per transfer: curl 7.88 loses the requests it sends on a
  // reused prior-knowledge connection (multiplexing is h2load's test below).
  const std::string out = dir_ + ".out";
  const std::string file = patternBytes(300 * 1024);
  struct Case {
    const char* path;
    std::string report;
    std::string body;
  };
  const Case cases[] = {
      {"/file", "200 2 307200", file},
      {"/range", "206 2 5000", file.substr(1000, 5000)},
      {"/missing", "404 2 19", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The body goes to the file and only the -w report reaches standard output, for example "206 2
    // 5000" for the range.
    EXPECT_EQ(run("curl -s --http2-prior-knowledge -w '%{http_code} %{http_version} "
                  "%{size_download}' -o " +
                  out + " " + url(c.path)),
              c.report);
    EXPECT_TRUE(readFile(out) == c.body);
  }
  ::unlink(out.c_str());
  EXPECT_TRUE(eventually([&] { return finished_ == 3; }));
}

TEST_F(Http2TransportTest, ManyMultiplexedRequestsAllSucceed) {
  // 2000 requests over 4 connections with up to 20 streams open on each; the 4 connections are
  // what finished_ must reach.
  std::string report = run("h2load -n 2000 -c 4 -m 20 " + url("/range") + " 2>&1");
  EXPECT_NE(report.find("2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("status codes: 2000 2xx"), std::string::npos) << report;
  EXPECT_TRUE(eventually([&] { return finished_ == 4; }));
}

TEST_F(Http2TransportTest, ReadingGoesOnWhileAWriteIsStuck) {
  int fd = connectRaw(4096);
  RequestWriter client;
  // 64 MiB that this client never reads: the server's writes stall.
  ASSERT_TRUE(writeAll(fd, client.get("/big")));
  ASSERT_TRUE(eventually([&] { return handler_.saw("/big"); }));
  // Time for the socket buffers to fill, so that the next request arrives while the server's write
  // is blocked.
  std::this_thread::sleep_for(100ms);
  // A request sent now is still read and handled.
  ASSERT_TRUE(writeAll(fd, client.get("/mark")));
  EXPECT_TRUE(eventually([&] { return handler_.saw("/mark"); }));
  // Closing the socket ends the connection, stuck write and all.
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return finished_ == 1; }));
}

TEST_F(Http2TransportTest, BrokenPeersLoseTheirConnection) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The explicit length is needed because the frame header is mostly NUL bytes, at which a plain
  // literal conversion would stop.
  const std::string emptySettings("\0\0\0\4\0\0\0\0\0", 9);
  // A SETTINGS payload must be a multiple of 6 bytes, so 5 is a frame size error. The digits are a
  // separate literal because "\0" followed by "12" would be read as the single octal escape \012.
  const std::string settingsOf5 = std::string("\0\0\5\4\0\0\0\0\0", 9) + "12345";
  struct Case {
    const char* what;
    std::string bytes;
    int goawayCode;  // -1: the connection is dropped without one
  };
  const Case cases[] = {
      {"SETTINGS of 5 bytes", preface + emptySettings + settingsOf5, NGHTTP2_FRAME_SIZE_ERROR},
      {"an HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", -1},
  };
  int expectFinished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connectRaw();
    ASSERT_TRUE(writeAll(fd, c.bytes));
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    // 0 is an orderly close; a timeout or a reset would leave -1.
    EXPECT_EQ(n, 0) << "the server closes the connection";
    ::close(fd);
    int goaway = -1;
    // Walks the frames: a 9-byte header whose first three bytes are the payload length, then the
    // payload. A 12-byte payload at 0 puts the next frame at 21. In a GOAWAY the error code is
    // payload bytes 4 to 7, so its low byte is at offset 7.
    for (size_t at = 0; at + 9 <= got.size();) {
      const size_t len =
          (uint8_t(got[at]) << 16) | (uint8_t(got[at + 1]) << 8) | uint8_t(got[at + 2]);
      if (got[at + 3] == NGHTTP2_GOAWAY && at + 9 + 8 <= got.size())
        goaway = uint8_t(got[at + 9 + 7]);  // low byte of the error code
      at += 9 + len;
    }
    EXPECT_EQ(goaway, c.goawayCode);
    // Both cases use the same server, so the expected count grows by one per case.
    ++expectFinished;
    EXPECT_TRUE(eventually([&] { return finished_ == expectFinished; }));
  }
}

}  // namespace
}  // namespace qk::http
