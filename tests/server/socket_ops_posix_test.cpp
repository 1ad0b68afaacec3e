// The peer's shutdown seen behind bytes still waiting: POSIX only, since Windows
// has no report for a shutdown alone (there the TLS port's bounded wait for the
// first bytes decides instead).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "server/socket_ops.h"

namespace qk::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(SocketOpsPosix, PeerShutdownShowsWhileItsBytesWait) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  TcpSocket server(ioc.get_executor());
  acceptor.accept(server);

  asio::write(client, asio::buffer(std::string("GE")));
  char buf[5];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (peekBytes(server, buf, sizeof buf) != 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(peerHasClosed(server));

  client.shutdown(tcp::socket::shutdown_send);
  bool closed = false;
  while (!(closed = peerHasClosed(server)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(closed);
  EXPECT_EQ(peekBytes(server, buf, sizeof buf), 2u);
}

}  // namespace
}  // namespace qk::http
