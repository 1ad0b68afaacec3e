// The HTTP/2 transport: runs an Http2Session over a connected stream (TLS after
// ALPN chose "h2", or plain TCP with prior knowledge), reading and writing at the
// same time so that a peer that does not read cannot stop us reading its frames.
// One coroutine per connection; the connection's state belongs to it alone.
#pragma once

#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "server/http.h"

namespace qk::http {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// Serves HTTP/2 on the stream until the peer closes it, the session ends (GOAWAY
// both ways, or a protocol error answered with GOAWAY), or I/O fails. The stream
// must be connected, and for TLS handshaken; the caller closes it afterwards.
// Does not throw.
boost::asio::awaitable<void> serveHttp2(TlsStream& stream, const Handler& handler);
boost::asio::awaitable<void> serveHttp2(TcpSocket& socket, const Handler& handler);

}  // namespace qk::http
