// TLS peers that misbehave below HTTP, driven with OpenSSL directly: what they
// cost the running server stays bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "blackbox/harness.h"

namespace {

using namespace qktest;

// Sanitizer builds keep freed memory in quarantine (the key updates answered
// before the server stops reading come to hundreds of MiB there): memory is
// measured only in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// An HTTP/2 frame header: length, type, flags, stream.
std::string frame(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  return {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length),       static_cast<char>(type),
          static_cast<char>(flags),        static_cast<char>(stream >> 24),
          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A TLS client connection to the server on port, made with OpenSSL directly;
// alpn, when given, is the protocol list it offers.
struct TlsClient {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;

  TlsClient(int port, const std::string& alpn = "") {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (!alpn.empty())
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size()));
    fd = connectLoopback(port);
    if (fd < 0) return;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
  }
  ~TlsClient() {
    SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(ctx);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
};

// A peer opens flow control wide, asks for a large file and never reads it, so
// the server's writes wait for the socket; meanwhile it sends key update after
// key update, each of which the server answers with a record of its own. Those
// answers cannot leave either: the server stops reading from the peer instead
// of holding them all.
TEST(TlsPeers, KeyUpdatesFromAPeerThatDoesNotReadHoldLittleMemory) {
  TempDir root;
  const std::string big = root / "big.bin";
  ASSERT_EQ(::truncate((writeFile(big, ""), big.c_str()), 256 << 20), 0);
  Server server({"-https", "-dir", root.path()});

  TlsClient client(server.port(), std::string("\x02h2", 3));
  ASSERT_NE(client.ssl, nullptr);
  SSL* ssl = client.ssl;
  ASSERT_EQ(SSL_connect(ssl), 1);

  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  hello += frame(6, 4, 0, 0) + std::string("\x00\x04", 2) + be32(0x7fffffff);  // window
  hello += frame(4, 8, 0, 0) + be32(0x7fffffff - 65535);                       // WINDOW_UPDATE
  std::string block = "\x82\x87\x44";  // GET, https, :path literal
  block += static_cast<char>(8);
  block += "/big.bin";
  block += "\x41";  // :authority literal
  block += static_cast<char>(9);
  block += "localhost";
  hello += frame(static_cast<uint32_t>(block.size()), 1, 0x05, 1) + block;
  ASSERT_EQ(SSL_write(ssl, hello.data(), static_cast<int>(hello.size())),
            static_cast<int>(hello.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's writes fill up
  const long rss0 = rssKiB(server.pid());

  ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sent < 200000 && std::chrono::steady_clock::now() < deadline) {
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) break;
    if (SSL_do_handshake(ssl) != 1) break;  // the socket is full: the server stopped reading
    ++sent;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long grown = rssKiB(server.pid()) - rss0;
  if (kMeasuresMemory) {
    EXPECT_LT(grown, 2 * 1024) << sent << " key updates sent";
  }
  EXPECT_GT(sent, 1000);

}

// A peer sends many requests at once for a small file, the last one closing the
// connection, and reads nothing until all are sent: the server's replies outgrow
// the socket and wait for it (each small reply is encrypted and sent at once,
// the rest waits), and every reply arrives whole and in order once the peer
// reads, the last one before the connection ends.
TEST(TlsPeers, RepliesToAPeerThatReadsLateArriveWhole) {
  TempDir root;
  const std::string body = pattern(16 * 1024);
  writeFile(root / "f.bin", body);
  Server server({"-https", "-dir", root.path()});

  TlsClient client(server.port());
  ASSERT_NE(client.ssl, nullptr);
  SSL* ssl = client.ssl;
  ASSERT_EQ(SSL_connect(ssl), 1);

  constexpr int kRequests = 1500;  // 24 MiB of replies, far beyond the socket buffers
  std::string requests;
  for (int i = 0; i < kRequests - 1; ++i) requests += "GET /f.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /f.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, requests.data(), static_cast<int>(requests.size())),
            static_cast<int>(requests.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's writes fill up

  std::string got;
  const std::string head = "HTTP/1.1 200 OK\r\n";
  int replies = 0;
  size_t at = 0;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      ended = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;  // the server's close_notify
      break;
    }
    got.append(buf, static_cast<size_t>(n));
    // Each reply: its head, then exactly the file.
    for (;;) {
      const size_t end = got.find("\r\n\r\n", at);
      if (end == std::string::npos || got.size() < end + 4 + body.size()) break;
      ASSERT_EQ(got.compare(at, head.size(), head), 0) << "reply " << replies;
      ASSERT_EQ(got.compare(end + 4, body.size(), body), 0) << "reply " << replies;
      at = end + 4 + body.size();
      ++replies;
    }
    if (at > (1u << 20)) {
      got.erase(0, at);
      at = 0;
    }
  }
  EXPECT_EQ(replies, kRequests);
  EXPECT_EQ(got.size(), at);  // nothing beyond the last reply
  EXPECT_TRUE(ended);

}

}  // namespace
