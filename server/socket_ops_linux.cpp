/*
 * Thin wrappers over Linux socket calls, keeping no state of their own between calls. The sending
 * functions retry interrupted calls themselves and report a full socket apart from a failed one,
 * so the caller can wait for room and call again with what is left. The remaining functions set
 * socket options, query the peer or the process, share a listening socket and word errors.
 */
#include "server/socket_ops.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    // A result of 0 sets no errno, so EPIPE stands in; size must therefore be above 0, or an empty
    // send would count as a failure.
    ec = boost::system::error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
    return 0;
  }
}

SendState sendFileRegion(TcpSocket& s, const FileHandle* file, uint64_t offset, uint64_t length,
                         uint64_t& sent) {
  const int fd = file != nullptr ? file->get() : -1;
  // sendfile advances pos itself and leaves the descriptor's own file position alone. After
  // blocked, the caller resumes at offset plus what this call added to sent.
  off_t pos = static_cast<off_t>(offset);
  while (length > 0) {
    // At most 1 GiB per call: a 2.5 GiB region takes at least three.
    const size_t step = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
    const ssize_t n = ::sendfile(s.native_handle(), fd, &pos, step);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      sent += static_cast<uint64_t>(n);
      continue;
    }
    // End of file before length ran out: the file is shorter than announced.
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
  // poll reports POLLHUP and POLLERR unasked, so only POLLRDHUP is requested.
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
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

int eventLoopConcurrency() { return BOOST_ASIO_CONCURRENCY_HINT_UNSAFE; }

bool listenAlsoOn(TcpAcceptor& listening, TcpAcceptor& copy, boost::system::error_code& ec) {
  // The copy's own descriptor of the same socket: each loop waits for
  // connections on it, and whichever thread is free first takes one.
  const int fd = ::fcntl(listening.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return true;
  }
  copy.assign(listening.local_endpoint().protocol(), fd, ec);
  // A failed assign leaves fd with this function, which must close it or leak it.
  if (ec) ::close(fd);
  return true;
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
