// TlsStream: TLS over a TCP socket, with OpenSSL reading records straight from
// the buffer the socket's reads fill. The records a write seals go to the socket
// as OpenSSL seals them, straight from its own buffer and marked as followed by
// more but the last, so that they leave in full segments; whatever the socket
// does not take (and every record after it, and the records reads make, such as
// answers to key updates) waits in one output buffer. (The stream of the
// networking library keeps a pair of memory buffers between OpenSSL and the
// socket, which costs two more copies of everything sent.) A connection may have
// one read and one write in progress at a time, as with any stream; on a strand
// both may be in progress together (HTTP/2).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "server/io_types.h"
#include "server/socket_ops.h"

namespace qk::http {

class TlsStream {
 public:
  using executor_type = Executor;
  using next_layer_type = TcpSocket;

  // A server-side stream over socket; the handshake is still to be made.
  TlsStream(TcpSocket socket, boost::asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Sends close_notify as far as the socket takes it now, without waiting for
  // the peer's, so that a reply framed by the end of the connection is seen to
  // be whole. Nothing is sent before the handshake has finished, after a fatal
  // error, or a second time.
  void closeNotify();

  executor_type get_executor() { return socket_.get_executor(); }
  TcpSocket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // The server's side of the handshake; completes with (error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<HandshakeCall, true>{*this, HandshakeCall{}}, token, socket_);
  }

  // Reads decrypted bytes into the first non-empty buffer; completes with
  // (error_code, bytes). A close_notify from the peer is eof; the connection
  // ending without one is ssl::error::stream_truncated.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<ReadCall, false>{*this, ReadCall{firstBuffer<boost::asio::mutable_buffer>(buffers)}},
        token, socket_);
  }

  // Encrypts bytes of the first non-empty buffer (up to kMaxWrite) and sends
  // them; completes with (error_code, bytes) once they have left for the socket.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<WriteCall, false>{*this,
                             WriteCall{this, firstBuffer<boost::asio::const_buffer>(buffers)}},
        token, socket_);
  }

  // Encrypts all of data and sends the records as far as the socket takes them
  // now, without waiting, for a connection with no operation in progress (a
  // reply of HTTP/1, which reads and writes in turn): finished when all went,
  // blocked when some wait for async_flush, failed when the connection failed.
  SendState writeNow(const char* data, std::size_t size);

  // Sends the records writeNow left; completes with (error_code) once they have
  // gone to the socket.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<FlushCall, true>{*this, FlushCall{}}, token, socket_);
  }

 private:
  // Plain bytes encrypted in one write: a few records, so the output buffer
  // stays small and hot in the cache.
  static constexpr size_t kMaxWrite = 64 * 1024;
  // The most data OpenSSL seals in one record (it writes each to the BIO alone).
  static constexpr size_t kRecordData = 16 * 1024;
  // Room for one full record as it arrives (16 KiB of data and its overhead).
  static constexpr size_t kInputSize = 17 * 1024;
  // A read stops reading from the socket while more than this waits to be sent
  // (a write in progress and its records, plus the records reads produce, such
  // as answers to key updates): a peer that does not take in what it asks for
  // is not read from.
  static constexpr size_t kReadPauseOutput = 2 * kMaxWrite;

  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // What an operation does after an OpenSSL call: finish, or read more input.
  enum class Next { call, input, finish };

  struct HandshakeCall {
    static constexpr bool kWrites = false;
    static constexpr bool kReads = false;
    bool empty() const { return false; }
    int operator()(SSL* ssl) const { return SSL_do_handshake(ssl); }
  };
  struct ReadCall {
    static constexpr bool kWrites = false;
    static constexpr bool kReads = true;
    boost::asio::mutable_buffer to;
    bool empty() const { return to.size() == 0; }
    int operator()(SSL* ssl) const;
  };
  struct WriteCall {
    static constexpr bool kWrites = true;
    static constexpr bool kReads = false;
    TlsStream* stream;
    boost::asio::const_buffer from;
    bool empty() const { return from.size() == 0; }
    int operator()(SSL*) const { return stream->writeRecords(from.data(), from.size()); }
  };
  // Nothing to encrypt: the operation only sends what waits.
  struct FlushCall {
    static constexpr bool kWrites = true;
    static constexpr bool kReads = false;
    bool empty() const { return false; }
    int operator()(SSL*) const { return 1; }
  };

  // After an OpenSSL call that returned rc: finish (with ec and the byte count
  // set) or read more input. A write never waits for input (renegotiation is
  // off, and TLS 1.3 needs none): should OpenSSL ask for it, the write fails.
  Next afterCall(int rc, bool writing, boost::system::error_code& ec, std::size_t& bytes);
  // SSL_write of data (up to kMaxWrite). While no output waits, the records go
  // straight to the socket as OpenSSL seals them, each but the last marked as
  // followed by more; a record the socket does not take whole, and every one
  // after it, waits in the output buffer.
  int writeRecords(const void* data, std::size_t size);
  // Sends what the output buffer holds, as far as the socket takes it now.
  void sendOutput(boost::system::error_code& ec);
  bool hasOutput() const { return outSent_ < out_.size(); }
  std::size_t outputBacklog() const { return out_.size() - outSent_; }
  // No record bytes wait, in the input buffer or inside OpenSSL, and the socket
  // has not ended: SSL_read could only ask for more input.
  bool inputDrained() const;
  // Empties this thread's OpenSSL error queue before a call, so that
  // SSL_get_error judges that call alone. Clearing costs far more than looking,
  // and the queue is nearly always empty already.
  static void clearErrors();
  // Room for the next socket read, after what is still unread.
  boost::asio::mutable_buffer inputSpace();
  void received(std::size_t n) { inEnd_ += n; }

  static int bioWrite(BIO* bio, const char* data, int len);
  static int bioRead(BIO* bio, char* data, int len);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* bioMethod();

  // One operation: calls OpenSSL until it finishes, reading input and sending
  // output on the way. Output is sent before the operation waits for input or
  // finishes, except by a read while a write is in progress (which sends it).
  // An operation never completes within the call that starts it. With kCodeOnly
  // it completes with (error_code) alone (the handshake, a flush).
  template <class Call, bool kCodeOnly>
  struct Op {
    Op(TlsStream& stream, Call c) : s(stream), call(c) {}

    TlsStream& s;
    Call call;
    enum class State { start, filling, draining, posted } state = State::start;
    Next next = Next::call;
    bool first = true;
    boost::system::error_code result;
    std::size_t bytes = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case State::start:
          if constexpr (Call::kWrites) ++s.writers_;
          if (call.empty()) return deliver(self, {}, 0);
          break;
        case State::filling:
          first = false;
          s.received(n);
          if (ec == boost::asio::error::eof) {
            s.inEof_ = true;
          } else if (ec) {
            return deliver(self, ec, 0);
          }
          next = Next::call;
          break;
        case State::draining:
          first = false;
          if (ec) return deliver(self, failure(ec), 0);
          break;
        case State::posted:
          if constexpr (kCodeOnly) {
            self.complete(result);
          } else {
            self.complete(result, bytes);
          }
          return;
      }
      if (next == Next::call) {
        if constexpr (Call::kReads) {
          // With nothing to decrypt, a read could only ask for more: ask the
          // socket without the call.
          if (s.inputDrained()) next = Next::input;
        }
      }
      if (next == Next::call) {
        clearErrors();
        next = s.afterCall(call(s.ssl_), Call::kWrites, result, bytes);
      }
      // Writes and lone reads send everything; a read beside a write in
      // progress leaves the sending to it, unless the backlog is too large.
      const bool sendsAll = Call::kWrites || s.writers_ == 0;
      if (s.hasOutput() && (sendsAll || s.outputBacklog() > kReadPauseOutput)) {
        boost::system::error_code sendError;
        s.sendOutput(sendError);
        if (sendError) return deliver(self, failure(sendError), 0);
        if (sendsAll ? s.hasOutput() : s.outputBacklog() > kReadPauseOutput) {
          state = State::draining;
          s.socket_.async_wait(TcpSocket::wait_write, std::move(self));
          return;
        }
      }
      if (next == Next::finish) return deliver(self, result, bytes);
      state = State::filling;
      s.socket_.async_read_some(s.inputSpace(), std::move(self));
    }

    // The error to report when sending fails: OpenSSL's own when it had
    // already failed (the output was its alert), since that says why.
    boost::system::error_code failure(boost::system::error_code sendError) const {
      return next == Next::finish && result ? result : sendError;
    }

    template <class Self>
    void deliver(Self& self, boost::system::error_code ec, std::size_t n) {
      if constexpr (Call::kWrites) --s.writers_;
      result = ec;
      bytes = n;
      if (first) {
        // Started and finished at once: complete from the event loop, as any
        // operation does, not from within the call that started it.
        state = State::posted;
        boost::asio::post(std::move(self));
        return;
      }
      if constexpr (kCodeOnly) {
        self.complete(result);
      } else {
        self.complete(result, bytes);
      }
    }
  };

  TcpSocket socket_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> in_;  // records as read from the socket
  std::size_t inBegin_ = 0;     // what OpenSSL has not taken yet: [inBegin_, inEnd_)
  std::size_t inEnd_ = 0;
  bool inEof_ = false;   // the socket reported the end of the peer's data
  bool failed_ = false;  // OpenSSL reported a fatal error
  std::string out_;      // records waiting for the socket: [outSent_, size())
  std::size_t outSent_ = 0;
  int directRecords_ = 0;  // records of the write in progress still to go straight out
  bool heldBack_ = false;  // the last record sent went marked as followed by more
  int writers_ = 0;  // write operations in progress
};

}  // namespace qk::http
