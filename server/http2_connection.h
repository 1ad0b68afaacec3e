// The HTTP/2 connection loop over any connected stream: serveHttp2 for TLS
// (server/http2.h) instantiates it, and so may a test over plain TCP.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <exception>
#include <memory>
#include <string>

#include "base/log.h"
#include "http/http.h"
#include "server/http2_session.h"
#include "server/io_types.h"
#include "server/socket_ops.h"
#include "server/task.h"

namespace qk::http {

// What one read of the connection takes at most.
constexpr size_t kHttp2ReadSize = 32 * 1024;
// Output is gathered into writes of about this size (plus at most one frame).
constexpr size_t kHttp2WriteTarget = 64 * 1024;

// One connection: a read loop feeding the session and a write loop draining it,
// both on the connection's event loop, which one thread alone runs (so the two
// never run at once).
// Output waiting for the socket is bounded by the write buffer and by what
// nghttp2 queues (limited by its own flood limits), so the read loop can go on
// while a write is stuck.
template <class Stream>
class Http2Connection {
 public:
  using Executor = typename Stream::executor_type;

  Http2Connection(Stream& stream, const Handler& handler)
      : stream_(stream),
        session_(handler),
        wake_(stream.get_executor()),
        writerEnded_(stream.get_executor()),
        in_(std::make_unique_for_overwrite<uint8_t[]>(kHttp2ReadSize)) {
    wake_.expires_at(TimerOn<Executor>::time_point::max());
    writerEnded_.expires_at(TimerOn<Executor>::time_point::max());
  }

  // Ends once both loops have.
  Task<void> run() {
    spawn(stream_.get_executor(), writeLoop(), [this](std::exception_ptr) {
      writeDone_ = true;
      writerEnded_.cancel();
    });
    co_await readLoop();
    readDone_ = true;
    wake_.cancel();
    while (!writeDone_) {
      boost::system::error_code ec;
      co_await writerEnded_.async_wait(resumeInto(ec));
    }
  }

 private:
  Task<void> readLoop() {
    while (!writeDone_ && session_.wantRead()) {
      boost::system::error_code ec;
      size_t n = 0;
      co_await stream_.async_read_some(boost::asio::buffer(in_.get(), kHttp2ReadSize),
                                       resumeInto(ec, n));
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
      if (!session_.produce(out_, kHttp2WriteTarget)) break;
      if (out_.empty()) {
        if (corked) setCork(socket, corked = false);
        // With the reader gone nothing new can arrive (no WINDOW_UPDATE either).
        if (readDone_ || session_.finished()) break;
        boost::system::error_code ec;
        co_await wake_.async_wait(resumeInto(ec));
        continue;
      }
      const bool moreReady = out_.size() >= kHttp2WriteTarget;
      if (moreReady && !corked) setCork(socket, corked = true);
      boost::system::error_code ec;
      co_await boost::asio::async_write(stream_, boost::asio::buffer(out_.data(), out_.size()),
                                        resumeInto(ec));
      if (ec) break;
      if (!moreReady && corked) setCork(socket, corked = false);
    }
    if (!readDone_) cancelIo();
  }

  void cancelIo() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(stream_).cancel(ec);
  }

  Stream& stream_;
  Http2Session session_;
  TimerOn<Executor> wake_;         // the writer waits here for output; cancel() wakes it
  TimerOn<Executor> writerEnded_;  // run() waits here for the writer
  std::unique_ptr<uint8_t[]> in_;
  ByteBuffer out_;
  bool readDone_ = false;
  bool writeDone_ = false;
};

// Serves HTTP/2 on stream, as serveHttp2(TlsStream&, ...) does, for any connected
// stream type (plain TCP with prior knowledge, for one).
template <class Stream>
Task<void> serveHttp2(Stream& stream, const Handler& handler) {
  try {
    Http2Connection<Stream> connection(stream, handler);
    co_await connection.run();
  } catch (const std::exception& e) {
    logLine(std::string("http2: connection failed: ") + e.what());
  }
}

}  // namespace qk::http
