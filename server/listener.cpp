#include "server/listener.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "http/reply_memo.h"
#include "server/http1.h"
#include "server/http2.h"
#include "server/socket_ops.h"
#include "server/tls.h"

namespace qk::http {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

namespace {

std::string peerText(const TcpSocket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The longest single wait for the rest of a partial first line on the TLS port.
constexpr std::chrono::milliseconds kPeekPatience{80};

// Waits until 5 bytes can be peeked, or fewer when the bytes seen so far already
// rule out a plain HTTP request line, the peer has closed, or the rest has not
// come within about a fifth of a second (waits of 5 ms, doubling). Whatever was
// seen then goes on to the handshake, which answers it.
Task<std::string> peekFirstBytes(TcpSocket& s) {
  char buf[5];
  std::chrono::milliseconds pause{5};
  for (;;) {
    error_code ec;
    co_await s.async_wait(TcpSocket::wait_read, resumeInto(ec));
    if (ec) co_return std::string();
    const size_t n = peekBytes(s, buf, sizeof buf);
    if (n == 0) co_return std::string();
    std::string seen(buf, n);
    if (n == 5 || !looksLikePlainHttp(seen)) co_return seen;
    if (pause > kPeekPatience || peerHasClosed(s)) co_return seen;
    // A partial request line: wait for more before deciding.
    TimerOn<Executor> t(s.get_executor(), pause);
    co_await t.async_wait(resumeInto(ec));
    pause *= 2;
  }
}

Task<void> serveTls(TcpSocket socket, net::ssl::context& ctx, const Handler& handler) {
  const std::string peer = peerText(socket);
  std::string first = co_await peekFirstBytes(socket);
  if (first.size() == 5 && looksLikePlainHttp(first)) {
    Response res;
    res.writeStatus(400);
    res.body().setBytes("Client sent an HTTP request to an HTTPS server.\n");
    finishReply(res, Request(), ReplyKind::notTls);
    std::string reply;
    renderHead(reply, res, 0, "");
    reply.append(res.body().pieces().front().bytes);
    error_code ec;
    co_await net::async_write(socket, net::buffer(reply), resumeInto(ec));
    logLine("http: TLS handshake error from " + peer +
            ": client sent an HTTP request to an HTTPS server");
    socket.shutdown(TcpSocket::shutdown_both, ec);
    co_return;
  }
  TlsStream stream(std::move(socket), ctx);
  error_code ec;
  co_await stream.async_handshake(resumeInto(ec));
  if (ec) {
    logLine("http: TLS handshake error from " + peer + ": " + socketErrorText(ec));
    co_return;
  }
  if (negotiatedH2(stream.native_handle())) {
    co_await serveHttp2(stream, handler);
  } else {
    co_await serveHttp1(stream, handler);
  }
  stream.closeNotify();
}

Task<void> servePlain(TcpSocket socket, const Handler& handler) {
  co_await serveHttp1(socket, handler);
}

// What ends one connection by an exception (out of memory, a TLS connection
// that cannot be made) ends that connection alone, and is logged as HTTP/2 logs
// its own.
void logConnectionFailure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logLine(std::string("http: connection failed: ") + e.what());
  } catch (...) {
    logLine("http: connection failed");
  }
}

// One serving thread's own: its event loop, which it alone runs, and its handler
// chain (with the caches that speed up a request). A connection lives on one
// loop from accept to close.
struct ServingLoop {
  explicit ServingLoop(std::shared_ptr<const Handler> h)
      : ioc(eventLoopConcurrency()), handler(std::move(h)) {}
  net::io_context ioc;
  std::shared_ptr<const Handler> handler;
};

// Makes the loop's timer machinery before serving: the library builds some of it
// at a loop's first wait (on Windows a thread of its own), which must not come
// in the middle of running out of descriptors, nor show as a connection's cost.
Task<void> firstWait(Executor ex) {
  TimerOn<Executor> t(ex, std::chrono::steady_clock::duration::zero());
  error_code ec;
  co_await t.async_wait(resumeInto(ec));
}

// Accepts connections and serves each on the loops of into in turn (the
// acceptor's own loop alone, where every thread accepts for itself).
Task<void> acceptLoop(TcpAcceptor& acceptor, std::vector<ServingLoop*> into,
                      net::ssl::context* tls) {
  const Executor executor = acceptor.get_executor();
  size_t next = 0;
  // Made now, while descriptors are still to be had: the timer service must not be
  // created for the first time in the middle of running out of them.
  TimerOn<Executor> backoff(executor);
  std::chrono::milliseconds pause{0};
  for (;;) {
    error_code ec;
    ServingLoop& loop = *into[next];
    TcpSocket socket(loop.ioc.get_executor());
    co_await acceptor.async_accept(socket, resumeInto(ec));
    if (ec) {
      // Out of descriptors and the like: say so, pause, and try again.
      pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(pause * 2, std::chrono::milliseconds(1000));
      logLine("http: Accept error: " + socketErrorText(ec) + "; retrying in " +
              std::to_string(pause.count()) + "ms");
      backoff.expires_after(pause);
      co_await backoff.async_wait(resumeInto(ec));
      continue;
    }
    pause = std::chrono::milliseconds(0);
    next = (next + 1) % into.size();
    socket.set_option(tcp::no_delay(true), ec);
    const Executor on = loop.ioc.get_executor();
    if (tls) {
      spawn(on, serveTls(std::move(socket), *tls, *loop.handler), logConnectionFailure);
    } else {
      spawn(on, servePlain(std::move(socket), *loop.handler), logConnectionFailure);
    }
  }
}

// A socket bound to port on every address, not yet listening.
Result<TcpAcceptor> bindAll(net::io_context& ioc, long long port) {
  const std::string addr = ":" + std::to_string(port);
  if (port < 0 || port > 65535) return Error("listen tcp " + addr + ": invalid port");
  TcpAcceptor acceptor(ioc);
  error_code ec;
  // Dual-stack IPv6 covers every IPv4 address too; without IPv6, IPv4 alone.
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port));
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    if (acceptor.is_open()) acceptor.close(ec);
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return Error("listen tcp " + addr + ": socket: " + socketErrorText(ec));
  setPortRebind(acceptor, ec);
  acceptor.bind(ep, ec);
  if (ec) return Error("listen tcp " + addr + ": bind: " + socketErrorText(ec));
  return acceptor;
}

}  // namespace

bool looksLikePlainHttp(std::string_view first) {
  static constexpr std::string_view starts[] = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};
  for (std::string_view s : starts)
    if (s.substr(0, first.size()) == first.substr(0, s.size())) return true;
  return false;
}

unsigned servingThreads() {
  constexpr size_t kDescriptorsPerThread = 64;
  const size_t room = std::max<size_t>(openFileLimit() / kDescriptorsPerThread, 1);
  return static_cast<unsigned>(std::min<size_t>(usableCores(), room));
}

Error serve(const ServeConfig& config) {
  const unsigned threads = static_cast<unsigned>(config.handlers.size());
  if (threads == 0) return Error("no handler to serve with");
  std::vector<std::unique_ptr<ServingLoop>> loops;
  for (const std::shared_ptr<const Handler>& handler : config.handlers)
    loops.push_back(std::make_unique<ServingLoop>(handler));
  std::vector<TcpAcceptor> acceptors;
  acceptors.reserve(threads);  // the accept loops hold on to them
  {
    Result<TcpAcceptor> bound = bindAll(loops[0]->ioc, config.port);
    if (!bound) return bound.error();
    acceptors.push_back(std::move(bound).value());
  }
  for (unsigned i = 1; i < threads; ++i) {
    TcpAcceptor copy(loops[i]->ioc);
    error_code ec;
    if (!listenAlsoOn(acceptors[0], copy, ec)) break;
    if (ec) return Error("listen tcp :" + std::to_string(config.port) + ": " + socketErrorText(ec));
    acceptors.push_back(std::move(copy));
  }
  // Only now that every loop has what it serves with (its copy of the socket, and
  // with it the library's machinery of that loop) does the port take
  // connections: a client that gets through finds the server whole.
  {
    error_code ec;
    acceptors[0].listen(SOMAXCONN, ec);
    if (ec)
      return Error("listen tcp :" + std::to_string(config.port) + ": listen: " +
                   socketErrorText(ec));
  }

  std::unique_ptr<net::ssl::context> tls;
  if (config.tls) {
    SSL_CTX_up_ref(config.tls);
    tls = std::make_unique<net::ssl::context>(config.tls);
  }
  for (auto& loop : loops) spawn(loop->ioc.get_executor(), firstWait(loop->ioc.get_executor()));
  if (acceptors.size() == loops.size()) {
    for (unsigned i = 0; i < threads; ++i)
      spawn(loops[i]->ioc.get_executor(), acceptLoop(acceptors[i], {loops[i].get()}, tls.get()));
  } else {
    std::vector<ServingLoop*> all;
    for (auto& loop : loops) all.push_back(loop.get());
    spawn(loops[0]->ioc.get_executor(), acceptLoop(acceptors[0], all, tls.get()));
  }

  // A loop that accepts nothing itself waits for the connections handed to it.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  for (auto& loop : loops) keep.push_back(net::make_work_guard(loop->ioc));
  auto run = [](ServingLoop& loop) {
    // What the reply memo keeps on a thread belongs to that thread's chain alone.
    ReplyMemo::forgetThisThread();
    loop.ioc.run();
    ReplyMemo::forgetThisThread();
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&run, &loops, i] { run(*loops[i]); });
  run(*loops[0]);
  for (std::thread& t : pool) t.join();
  return Error("accept loop ended");
}

}  // namespace qk::http
