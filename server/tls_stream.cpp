#include "server/tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "server/socket_ops.h"

namespace qk::http {

namespace net = boost::asio;
using boost::system::error_code;

TlsStream::TlsStream(TcpSocket socket, net::ssl::context& ctx) : socket_(std::move(socket)) {
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = ssl_ != nullptr ? BIO_new(bioMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::runtime_error("tls: cannot create a connection");
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // Retried writes may come from a buffer that moved; idle connections give
  // their record buffers back.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

int TlsStream::ReadCall::operator()(SSL* ssl) const {
  return SSL_read(ssl, to.data(), static_cast<int>(std::min<size_t>(to.size(), INT_MAX)));
}

int TlsStream::writeRecords(const void* data, std::size_t size) {
  const std::size_t n = std::min(size, kMaxWrite);
  if (!hasOutput()) directRecords_ = static_cast<int>((n + kRecordData - 1) / kRecordData);
  const int rc = SSL_write(ssl_, data, static_cast<int>(n));
  directRecords_ = 0;
  // Records beyond the count (a session ticket first, smaller records agreed
  // with the peer) wait in the output, whose send goes without the mark and
  // takes along what is held back; a write that failed part way leaves the last
  // record sent held back, which is sent now.
  if (heldBack_ && !hasOutput()) pushPending(socket_);
  heldBack_ = false;
  return rc;
}

TlsStream::Next TlsStream::afterCall(int rc, bool writing, error_code& ec, std::size_t& bytes) {
  if (rc > 0) {
    ec = {};
    bytes = static_cast<std::size_t>(rc);
    return Next::finish;
  }
  bytes = 0;
  const int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ && !writing && !inEof_) return Next::input;
  if (err == SSL_ERROR_ZERO_RETURN) {
    ec = net::error::eof;  // the peer's close_notify
    return Next::finish;
  }
  if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) failed_ = true;
  const unsigned long code = ERR_get_error();
  if ((err == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
      (err == SSL_ERROR_SYSCALL && code == 0) || (err == SSL_ERROR_WANT_READ && inEof_)) {
    ec = net::ssl::error::stream_truncated;  // the connection ended without close_notify
  } else if (code != 0) {
    ec = error_code(static_cast<int>(code), net::error::get_ssl_category());
  } else {
    ec = net::error::operation_not_supported;  // a write asked to read, or the like
  }
  return Next::finish;
}

SendState TlsStream::writeNow(const char* data, std::size_t size) {
  while (size > 0) {
    clearErrors();
    const int rc = writeRecords(data, size);
    error_code ec;
    std::size_t n = 0;
    afterCall(rc, true, ec, n);
    if (ec || n == 0) {
      sendOutput(ec);  // OpenSSL's alert, when it made one
      return SendState::failed;
    }
    data += n;
    size -= n;
  }
  error_code ec;
  sendOutput(ec);
  if (ec) return SendState::failed;
  return hasOutput() ? SendState::blocked : SendState::finished;
}

bool TlsStream::inputDrained() const {
  return inBegin_ == inEnd_ && !inEof_ && SSL_is_init_finished(ssl_) && SSL_has_pending(ssl_) == 0;
}

void TlsStream::clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

void TlsStream::closeNotify() {
  if (failed_ || !SSL_is_init_finished(ssl_) || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0)
    return;
  clearErrors();
  SSL_shutdown(ssl_);
  error_code ec;
  sendOutput(ec);
}

void TlsStream::sendOutput(error_code& ec) {
  while (outSent_ < out_.size()) {
    const std::size_t n =
        sendSome(socket_, out_.data() + outSent_, out_.size() - outSent_, false, ec);
    if (n == 0) return;  // the socket is full, or ec says why the connection failed
    outSent_ += n;
  }
  out_.clear();
  outSent_ = 0;
}

net::mutable_buffer TlsStream::inputSpace() {
  if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kInputSize);
  if (inBegin_ == inEnd_) {
    inBegin_ = inEnd_ = 0;
  } else if (inEnd_ == kInputSize) {
    std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  return net::buffer(in_.get() + inEnd_, kInputSize - inEnd_);
}

int TlsStream::bioWrite(BIO* bio, const char* data, int len) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  const auto size = static_cast<std::size_t>(len);
  std::size_t sent = 0;
  if (s->directRecords_ > 0 && !s->hasOutput()) {
    const bool more = --s->directRecords_ > 0;
    error_code ec;  // a failed send leaves the record to the output, whose send reports it
    while (sent < size) {
      const std::size_t n = sendSome(s->socket_, data + sent, size - sent, more, ec);
      if (n == 0) break;
      sent += n;
    }
    s->heldBack_ = more && sent == size;
  }
  if (sent < size) s->out_.append(data + sent, size - sent);
  return len;
}

int TlsStream::bioRead(BIO* bio, char* data, int len) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t have = s->inEnd_ - s->inBegin_;
  if (have == 0) {
    if (s->inEof_) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(have, static_cast<std::size_t>(std::max(len, 0)));
  std::memcpy(data, s->in_.get() + s->inBegin_, n);
  s->inBegin_ += n;
  return static_cast<int>(n);
}

long TlsStream::bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // sent by the operation once OpenSSL returns
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->inEnd_ - s->inBegin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(s->out_.size() - s->outSent_);
    case BIO_CTRL_EOF:
      return s->inEof_ && s->inBegin_ == s->inEnd_ ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* TlsStream::bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qkserv socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
    }
    return m;
  }();
  return method;
}

}  // namespace qk::http
