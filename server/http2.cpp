#include "server/http2.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <exception>
#include <memory>
#include <string>

#include "base/log.h"
#include "server/http2_session.h"
#include "server/socket_ops.h"

namespace qk::http {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr size_t kReadSize = 32 * 1024;
// Output is gathered into writes of about this size (plus at most one frame).
constexpr size_t kWriteTarget = 64 * 1024;

// One connection: a read loop feeding the session and a write loop draining it,
// both on one strand (each operation resumes its loop through the strand).
// Output waiting for the socket is bounded by the write buffer and by what
// nghttp2 queues (limited by its own flood limits), so the read loop can go on
// while a write is stuck.
template <class Stream>
class Connection {
 public:
  using Strand = asio::strand<typename Stream::executor_type>;

  Connection(Stream& stream, const Handler& handler, const Strand& strand)
      : stream_(stream),
        session_(handler),
        strand_(strand),
        wake_(strand),
        writerEnded_(strand),
        in_(std::make_unique_for_overwrite<uint8_t[]>(kReadSize)) {
    wake_.expires_at(TimerOn<Strand>::time_point::max());
    writerEnded_.expires_at(TimerOn<Strand>::time_point::max());
  }

  // Runs on the strand, and ends once both loops have.
  Task<void> run() {
    co_await yieldTurn(strand_);  // onto the strand
    // The writer ends on the strand too: its last operation resumed it there.
    spawn(strand_, writeLoop(), [this](std::exception_ptr) {
      writeDone_ = true;
      writerEnded_.cancel();
    });
    co_await readLoop();
    readDone_ = true;
    wake_.cancel();
    while (!writeDone_) {
      error_code ec;
      co_await writerEnded_.async_wait(resumeOn(strand_, ec));
    }
  }

 private:
  Task<void> readLoop() {
    while (!writeDone_ && session_.wantRead()) {
      error_code ec;
      size_t n = 0;
      co_await stream_.async_read_some(asio::buffer(in_.get(), kReadSize),
                                       resumeOn(strand_, ec, n));
      if (n > 0 && !session_.receive(in_.get(), n)) {
        cancelIo();  // not HTTP/2, or a flood: drop the connection now
        co_return;
      }
      if (ec) co_return;  // the peer closed, or the writer cancelled us
      wake_.cancel();
    }
  }

  // While whole writes follow each other (bodies), the socket is corked: the
  // part of a write that does not fill a segment leaves with the next write
  // instead of in a small segment of its own. The write that does not fill the
  // target is the last one ready, and the cork comes off after it.
  Task<void> writeLoop() {
    TcpSocket& socket = boost::beast::get_lowest_layer(stream_);
    bool corked = false;
    for (;;) {
      out_.clear();
      if (!session_.produce(out_, kWriteTarget)) break;
      if (out_.empty()) {
        if (corked) setCork(socket, corked = false);
        // With the reader gone nothing new can arrive (no WINDOW_UPDATE either).
        if (readDone_ || session_.finished()) break;
        error_code ec;
        co_await wake_.async_wait(resumeOn(strand_, ec));
        continue;
      }
      const bool moreReady = out_.size() >= kWriteTarget;
      if (moreReady && !corked) setCork(socket, corked = true);
      error_code ec;
      co_await asio::async_write(stream_, asio::buffer(out_.data(), out_.size()),
                                 resumeOn(strand_, ec));
      if (ec) break;
      if (!moreReady && corked) setCork(socket, corked = false);
    }
    if (!readDone_) cancelIo();
  }

  void cancelIo() {
    error_code ec;
    boost::beast::get_lowest_layer(stream_).cancel(ec);
  }

  Stream& stream_;
  Http2Session session_;
  Strand strand_;
  TimerOn<Strand> wake_;         // the writer waits here for output; cancel() wakes it
  TimerOn<Strand> writerEnded_;  // run() waits here for the writer
  std::unique_ptr<uint8_t[]> in_;
  ByteBuffer out_;
  bool readDone_ = false;
  bool writeDone_ = false;
};

template <class Stream>
Task<void> serve(Stream& stream, const Handler& handler) {
  try {
    const auto strand = asio::make_strand(stream.get_executor());
    Connection<Stream> connection(stream, handler, strand);
    co_await connection.run();
  } catch (const std::exception& e) {
    logLine(std::string("http2: connection failed: ") + e.what());
  }
}

}  // namespace

Task<void> serveHttp2(TlsStream& stream, const Handler& handler) { return serve(stream, handler); }

Task<void> serveHttp2(TcpSocket& socket, const Handler& handler) { return serve(socket, handler); }

}  // namespace qk::http
