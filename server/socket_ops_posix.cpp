#include "server/socket_ops.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <cerrno>
#include <optional>
#include <thread>

#include "base/error.h"

namespace qk::http {

size_t sendSome(TcpSocket& s, const char* data, size_t size, bool more,
                boost::system::error_code& ec) {
  const int flags = (more ? MSG_MORE : 0) | MSG_NOSIGNAL;
  for (;;) {
    const ssize_t n = ::send(s.native_handle(), data, size, flags);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    ec = boost::system::error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
    return 0;
  }
}

// The receiver's operation follows Boost 1.74's reactor interface (checked in
// io_types.h) and leans on the edge-triggered epoll reactor.
#if !defined(BOOST_ASIO_HAS_EPOLL)
#error "SocketReceiver needs the epoll reactor"
#endif

namespace {

namespace detail = boost::asio::detail;

// The socket's state as its service keeps it (descriptor, mode flags, and its
// entry in the event loop): basic_socket holds it as a protected member.
struct SocketInternals : TcpSocket {
  static auto& of(TcpSocket& s) { return (s.*(&SocketInternals::impl_)).get_implementation(); }
};

}  // namespace

// The receive as an operation of the event loop's reactor, kept with the
// connection and used again for each receive. It differs from the library's in
// one respect: a receive that fills less than its buffer has emptied the socket,
// so it reports the socket exhausted. The reactor then starts the next receive
// by waiting instead of trying it, until it reports bytes arriving (edge-
// triggered: every arrival after that short receive is reported). The reactor
// locks its entry for the socket around both, so no arrival is missed.
struct SocketReceiver::ReceiveOp : detail::reactor_op {
  ReceiveOp()
      : reactor_op(boost::system::error_code(), &ReceiveOp::perform, &ReceiveOp::complete) {}

  static status perform(reactor_op* base) {
    ReceiveOp* o = static_cast<ReceiveOp*>(base);
    for (;;) {
      const ssize_t n = ::recv(o->fd, o->data, o->size, 0);
      if (n > 0) {
        o->bytes_transferred_ = static_cast<size_t>(n);
        return o->bytes_transferred_ < o->size ? done_and_exhausted : done;
      }
      if (n == 0) {
        o->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::system::system_category());
      return done;
    }
  }

  // Run by the event loop once the receive is done (owner set), or when the
  // loop is destroyed with the receive pending (owner null: the Task is dropped
  // without resuming). Dropping or resuming the Task may destroy this operation
  // with its connection, so nothing of it is touched after that.
  static void complete(void* owner, detail::scheduler_operation* base,
                       const boost::system::error_code& /*unused*/, size_t /*unused*/) {
    ReceiveOp* o = static_cast<ReceiveOp*>(base);
    Resume resume = std::move(*o->resume);
    o->resume.reset();
    const boost::system::error_code ec = o->ec_;
    const size_t n = o->bytes_transferred_;
    if (owner != nullptr) resume(ec, n);
  }

  detail::reactor* reactor = nullptr;
  int fd = -1;
  void* data = nullptr;
  size_t size = 0;
  std::optional<Resume> resume;
};

SocketReceiver::SocketReceiver() = default;
SocketReceiver::~SocketReceiver() = default;

void SocketReceiver::start(TcpSocket& s, boost::asio::mutable_buffer space, Resume&& resume) {
  if (!op_) op_ = std::make_unique<ReceiveOp>();
  ReceiveOp& o = *op_;
  auto& impl = SocketInternals::of(s);
  if (o.reactor == nullptr)
    o.reactor = &boost::asio::use_service<detail::reactor>(s.get_executor().context());
  o.resume.emplace(std::move(resume));
  o.ec_ = {};
  o.bytes_transferred_ = 0;
  o.fd = impl.socket_;
  o.data = space.data();
  o.size = space.size();
  // An empty buffer completes at once, as the library's receive does.
  if (o.size != 0 &&
      ((impl.state_ & detail::socket_ops::non_blocking) != 0 ||
       detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, o.ec_))) {
    o.reactor->start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, &o, false,
                        true);
    return;
  }
  o.reactor->post_immediate_completion(&o, false);
}

SendState sendFileRegion(TcpSocket& s, const FileHandle* file, uint64_t offset, uint64_t length,
                         uint64_t& sent) {
  const int fd = file != nullptr ? file->get() : -1;
  off_t pos = static_cast<off_t>(offset);
  while (length > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
    const ssize_t n = ::sendfile(s.native_handle(), fd, &pos, step);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return SendState::failed;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? SendState::blocked : SendState::failed;
  }
  return SendState::finished;
}

void setCork(TcpSocket& s, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void pushPending(TcpSocket& s) {
  // Setting TCP_NODELAY, even to the value it has, sends what waits.
  const int on = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

size_t peekBytes(TcpSocket& s, char* buf, size_t size) {
  const ssize_t n = ::recv(s.native_handle(), buf, size, MSG_PEEK);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool peerHasClosed(TcpSocket& s) {
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int eventLoopConcurrency(unsigned threads) {
  return threads == 1 ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE : static_cast<int>(threads);
}

void setPortRebind(TcpAcceptor& a, boost::system::error_code& ec) {
  a.set_option(TcpAcceptor::reuse_address(true), ec);
}

std::string socketErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return Error::fromErrno(ec.value()).message();
  return ec.message();
}

}  // namespace qk::http
