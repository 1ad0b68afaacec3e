#include "server/socket_ops.h"

// The socket header comes first: windows.h would bring in the older one.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <memory>
#include <thread>

namespace qk::http {

namespace {

// The sockets of the event loop are left blocking on Windows (completion ports
// need no other mode), so a socket is switched to non-blocking before the first
// send that must not wait; the networking library keeps the mode as a flag.
bool makeNonBlocking(TcpSocket& s, boost::system::error_code& ec) {
  if (s.native_non_blocking()) return true;
  s.native_non_blocking(true, ec);
  return !ec;
}

// File regions are read into this buffer and sent from it: one per serving
// thread, kept for the thread's life.
constexpr size_t kFileChunk = 64 * 1024;

char* fileChunk() {
  thread_local const std::unique_ptr<char[]> chunk =
      std::make_unique_for_overwrite<char[]>(kFileChunk);
  return chunk.get();
}

// SO_EXCLUSIVEADDRUSE as a socket option of the networking library's
// SettableSocketOption kind (level, name, data, size).
class ExclusivePort {
 public:
  explicit ExclusivePort(bool on) : value_(on ? 1 : 0) {}
  template <class Protocol>
  int level(const Protocol& /*unused*/) const {
    return SOL_SOCKET;
  }
  template <class Protocol>
  int name(const Protocol& /*unused*/) const {
    return SO_EXCLUSIVEADDRUSE;
  }
  template <class Protocol>
  const int* data(const Protocol& /*unused*/) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol& /*unused*/) const {
    return sizeof value_;
  }

 private:
  int value_;
};

}  // namespace

size_t sendSome(TcpSocket& s, const char* data, size_t size, bool /*more*/,
                boost::system::error_code& ec) {
  if (!makeNonBlocking(s, ec)) return 0;
  const int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
  for (;;) {
    const int n = ::send(s.native_handle(), data, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    const int err = n < 0 ? ::WSAGetLastError() : WSAECONNRESET;
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return 0;
    ec = boost::system::error_code(err, boost::system::system_category());
    return 0;
  }
}

// Reads the region chunk by chunk and sends each chunk as far as the socket takes
// it; what a full socket did not take is read again on the next call.
SendState sendFileRegion(TcpSocket& s, const FileHandle* file, uint64_t offset, uint64_t length,
                         uint64_t& sent) {
  if (file == nullptr) return SendState::failed;
  char* chunk = fileChunk();
  while (length > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(length, kFileChunk));
    if (!readExactly(*file, offset, chunk, step)) return SendState::failed;
    size_t done = 0;
    while (done < step) {
      boost::system::error_code ec;
      const size_t n = sendSome(s, chunk + done, step - done, true, ec);
      if (ec) return SendState::failed;
      if (n == 0) {
        sent += done;
        return SendState::blocked;
      }
      done += n;
    }
    offset += step;
    length -= step;
    sent += step;
  }
  return SendState::finished;
}

void setCork(TcpSocket&, bool) {}

void pushPending(TcpSocket&) {}  // sends are never held back here

size_t peekBytes(TcpSocket& s, char* buf, size_t size) {
  const int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
  const int n = ::recv(s.native_handle(), buf, len, MSG_PEEK);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Windows reports a peer's shutdown as POLLHUP; should it not, the caller's
// bounded wait decides instead.
bool peerHasClosed(TcpSocket& s) {
  WSAPOLLFD p{};
  p.fd = s.native_handle();
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

unsigned usableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0) {
    const int n = std::popcount(static_cast<unsigned long long>(process));
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int eventLoopConcurrency() { return 1; }

bool listenAlsoOn(TcpAcceptor& /*listening*/, TcpAcceptor& /*copy*/,
                  boost::system::error_code& /*ec*/) {
  return false;  // a socket is tied to one completion port
}

void setPortRebind(TcpAcceptor& a, boost::system::error_code& ec) {
  a.set_option(ExclusivePort(true), ec);
}

// The system's text without the closing full stop and line break it ends with;
// other categories' texts as they are.
std::string socketErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (ec.category() != boost::system::system_category()) return text;
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace qk::http
