// The transport's socket operations on a loopback connection, as the HTTP/1
// session uses them: the server's end non-blocking, the client's end read and
// written by the test.
#include "server/socket_ops.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace qk::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

class SocketOps : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    server_.native_non_blocking(true);
  }

  FileHandle openFile(const std::string& content) {
    const std::string path = dir_ / "f";
    qk::testing::writeFile(path, content);
    FileHandle f;
    EXPECT_EQ(openReadOnly(path, f), FsError::none);
    return f;
  }

  // Waits (bounded) until cond holds.
  template <class Cond>
  static bool eventually(Cond cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  asio::io_context ioc_;
  TcpSocket server_{ioc_.get_executor()};
  tcp::socket client_{ioc_};
  qk::testing::TempDir dir_;
};

// A region larger than the socket's buffers: blocked until the client reads,
// resumed from the cursor, and every byte of the region arrives once, in order.
TEST_F(SocketOps, FileRegionResumesAfterFullSocketWithExactBytes) {
  const std::string content = patternBytes(24u << 20);
  const FileHandle file = openFile(content);
  const uint64_t offset = 12345;
  const uint64_t length = content.size() - offset - 777;

  std::string got;
  std::string buf(1 << 20, '\0');
  uint64_t sent = 0;
  int blocked = 0;
  for (;;) {
    const SendState state = sendFileRegion(server_, &file, offset + sent, length - sent, sent);
    ASSERT_NE(state, SendState::failed);
    if (state == SendState::finished) break;
    ++blocked;
    while (got.size() < sent) got.append(buf.data(), client_.read_some(asio::buffer(buf)));
  }
  EXPECT_EQ(sent, length);
  EXPECT_GT(blocked, 0);
  while (got.size() < length) got.append(buf.data(), client_.read_some(asio::buffer(buf)));
  ASSERT_EQ(got.size(), length);
  EXPECT_TRUE(got == content.substr(offset, length)) << "bytes differ";
}

// The file no longer holds the announced bytes, or there is no file: failed,
// never a wait for bytes that will not come.
TEST_F(SocketOps, FileRegionPastTheFileEndFails) {
  const FileHandle file = openFile(patternBytes(1000));
  uint64_t sent = 0;
  EXPECT_EQ(sendFileRegion(server_, &file, 0, 5000, sent), SendState::failed);
  EXPECT_LE(sent, 1000u);
  sent = 0;
  EXPECT_EQ(sendFileRegion(server_, &file, 1000, 1, sent), SendState::failed);
  EXPECT_EQ(sendFileRegion(server_, nullptr, 0, 10, sent), SendState::failed);
}

// A peer that went away is an error code, not a signal that ends the process.
TEST_F(SocketOps, SendToAClosedPeerReportsAnError) {
  client_.set_option(asio::socket_base::linger(true, 0));  // reset, not a plain close
  client_.close();
  const std::string bytes(4096, 'x');
  boost::system::error_code ec;
  EXPECT_TRUE(eventually([&] {
    for (bool more : {false, true}) sendSome(server_, bytes.data(), bytes.size(), more, ec);
    return static_cast<bool>(ec);
  }));
}

TEST_F(SocketOps, SendSomeDeliversAndStopsWhenFull) {
  boost::system::error_code ec;
  EXPECT_EQ(sendSome(server_, "hello", 5, true, ec), 5u);
  EXPECT_EQ(sendSome(server_, " there", 6, false, ec), 6u);
  ASSERT_FALSE(ec);
  std::string got(11, '\0');
  asio::read(client_, asio::buffer(got));
  EXPECT_EQ(got, "hello there");

  // Nobody reads: sends stop with 0 and no error once the buffers are full.
  const std::string chunk(1 << 16, 'y');
  size_t n = 1;
  for (int i = 0; i < 100000 && n != 0; ++i)
    n = sendSome(server_, chunk.data(), chunk.size(), false, ec);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(ec) << ec.message();
}

// A peek leaves the bytes for the read.
TEST_F(SocketOps, PeekLeavesBytesForTheRead) {
  asio::write(client_, asio::buffer(std::string("GET /x")));
  char buf[5];
  ASSERT_TRUE(eventually([&] { return peekBytes(server_, buf, sizeof buf) == 5; }));
  EXPECT_EQ(std::string(buf, 5), "GET /");
  EXPECT_EQ(peekBytes(server_, buf, sizeof buf), 5u);
  EXPECT_FALSE(peerHasClosed(server_));
  std::string got(6, '\0');
  asio::read(server_, asio::buffer(got));
  EXPECT_EQ(got, "GET /x");
}

TEST(SocketOpsCores, AtLeastOneUsableCore) { EXPECT_GE(usableCores(), 1u); }

}  // namespace
}  // namespace qk::http
