#include "server/http1.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/file.h"
#include "http/date.h"
#include "server/body_cursor.h"
#include "server/http1_parser.h"
#include "server/socket_ops.h"

namespace qk::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

namespace {

// (GCC 12 miscompiles co_await inside conditions and co_return operands, so
// results are taken into locals first throughout this file; resumeInto stores
// them there in any case.)

// Room for a usual response head (status line and a dozen fields).
constexpr size_t kHeadReserve = 768;
// Buffers up to these sizes are kept between requests.
constexpr size_t kKeptReadBuffer = 4096;
constexpr size_t kKeptOutputBuffer = 64 * 1024;

// Sends what the socket takes of out at once, without waiting; false when the
// connection failed. What is left stays in out. With more the bytes are marked
// as followed by more, so that a head and the start of the file region after it
// leave in full segments rather than the head in a packet of its own.
bool sendBytes(TcpSocket& s, std::string& out, bool more = false) {
  size_t done = 0;
  while (done < out.size()) {
    error_code ec;
    const size_t n = sendSome(s, out.data() + done, out.size() - done, more, ec);
    if (ec) return false;
    if (n == 0) break;
    done += n;
  }
  out.erase(0, done);
  return true;
}

// Reading a request head, with the outcomes Beast's async_read_header gives,
// noting when the read that completed it returned (never earlier than it came).
// The session waits for each read itself: reading a head costs no coroutine
// frame of its own.

// Takes the n bytes just read into buf and feeds them to the parser; false when
// the head is complete or reading failed (ec).
bool tookHeadBytes(boost::beast::flat_buffer& buf, RequestParser& parser, size_t n,
                   uint64_t& receivedAt, error_code& ec) {
  buf.commit(n);
  if (ec == net::error::eof) {
    if (parser.got_some()) {
      ec = {};
      parser.put_eof(ec);
    } else {
      ec = bhttp::error::end_of_stream;
    }
    return false;
  }
  if (ec) return false;
  receivedAt = arrivalClock();
  return parser.feedHead(buf, ec);
}

// Room in buf for the next read of a head; false (with ec set) when the head
// has outgrown the buffer.
bool headSpace(boost::beast::flat_buffer& buf, net::mutable_buffer& space, error_code& ec) {
  const size_t want = boost::beast::read_size(buf, 65536);
  if (want == 0) {
    ec = bhttp::error::buffer_overflow;
    return false;
  }
  space = buf.prepare(want);
  return true;
}

// The senders: the head in out, then the body from the cursor, gathered by its
// rule. sendNow sends as far as the socket takes at once, without a suspension
// (the usual case); on blocked, sendRest sends the rest, waiting as it must;
// false ends the connection.

// On plain TCP bytes and small file regions are gathered into out and sent, large
// regions go by sendfile (see BodyCursor).
[[gnu::noinline]] SendState sendGathered(TcpSocket& s, std::string& out, BodyCursor& body) {
  for (;;) {
    const BodyCursor::Next next = body.gather(out);
    if (next == BodyCursor::Next::failed) return SendState::failed;
    if (next == BodyCursor::Next::end) break;
    if (!sendBytes(s, out, true)) return SendState::failed;
    if (!out.empty()) return SendState::blocked;
    if (next == BodyCursor::Next::flush) continue;
    const bool cork = body.regionCorked();
    if (cork && !body.inRegion()) setCork(s, true);
    uint64_t sent = 0;
    const SendState state =
        sendFileRegion(s, body.file(), body.regionOffset(), body.regionLeft(), sent);
    body.advance(sent);
    if (state != SendState::finished) return state;
    if (cork) setCork(s, false);
  }
  if (!sendBytes(s, out)) return SendState::failed;
  return out.empty() ? SendState::finished : SendState::blocked;
}

// A whole body goes in the same send as the head (inlined into the session: the
// usual reply costs no call here).
[[gnu::always_inline]] inline SendState sendNow(TcpSocket& s, std::string& out, BodyCursor& body) {
  if (!body.whole()) return sendGathered(s, out, body);
  if (!body.appendAll(out) || !sendBytes(s, out)) return SendState::failed;
  return out.empty() ? SendState::finished : SendState::blocked;
}

Task<bool> sendRest(TcpSocket& s, std::string& out, BodyCursor& body) {
  for (;;) {
    error_code ec;
    co_await s.async_wait(TcpSocket::wait_write, resumeInto(ec));
    if (ec) co_return false;
    const SendState state = sendNow(s, out, body);
    if (state != SendState::blocked) co_return state == SendState::finished;
  }
}

// Over TLS a whole reply is encrypted and sent as far as the socket takes it at
// once; the output is left empty. Any other body is left to sendRest.
SendState sendNow(TlsStream& s, std::string& out, BodyCursor& body) {
  if (!body.whole()) return SendState::blocked;
  if (!body.appendAll(out)) return SendState::failed;
  const SendState state = s.writeNow(out.data(), out.size());
  out.clear();
  return state;
}

// The records of a whole reply that the socket did not take, or a body with large
// file regions: what is gathered goes through the stream's writes, and each large
// region is read in chunks into a buffer of its own (allocated without being
// cleared, and mostly the same memory from reply to reply, so it stays in the
// cache), what out holds (the head) leading the first chunk. A region of several
// chunks goes with the socket corked so that the records leave in full segments
// (one chunk is one send, where the cork would only cost two more system calls).
Task<bool> sendRest(TlsStream& s, std::string& out, BodyCursor& body) {
  error_code ec;
  if (body.whole()) {
    co_await s.async_flush(resumeInto(ec));
    co_return !ec;
  }
  for (;;) {
    const BodyCursor::Next next = body.gather(out);
    if (next == BodyCursor::Next::failed) co_return false;
    const bool leadsChunk = next == BodyCursor::Next::region && out.size() <= kTlsChunk / 2;
    if (!leadsChunk && !out.empty()) {
      co_await net::async_write(s, net::buffer(out), resumeInto(ec));
      out.clear();
      if (ec) co_return false;
    }
    if (next == BodyCursor::Next::end) co_return true;
    if (next == BodyCursor::Next::flush) continue;
    const bool cork = out.size() + body.regionLeft() > kTlsChunk;
    if (cork) setCork(s.next_layer(), true);
    const std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kTlsChunk);
    size_t used = out.size();
    std::memcpy(chunk.get(), out.data(), used);
    out.clear();
    do {
      size_t step = 0;
      if (!body.readRegion(chunk.get() + used, kTlsChunk - used, step)) co_return false;
      co_await net::async_write(s, net::buffer(chunk.get(), used + step), resumeInto(ec));
      if (ec) co_return false;
      used = 0;
    } while (body.inRegion());
    if (cork) setCork(s.next_layer(), false);
  }
}

// A reply sent outside the session's own loop (a refusal, 100 Continue).
template <class Stream>
Task<bool> sendReply(Stream& s, std::string& out, BodyCursor body) {
  const SendState state = sendNow(s, out, body);
  if (state != SendState::blocked) co_return state == SendState::finished;
  bool ok = co_await sendRest(s, out, body);
  co_return ok;
}

// Reads the rest of a request's body and drops it (see feedBody).
template <class Stream>
Task<void> readBody(Stream& s, boost::beast::flat_buffer& buf, RequestParser& parser,
                    error_code& ec) {
  while (parser.feedBody(buf, ec)) {
    const size_t want = boost::beast::read_size(buf, 65536);
    size_t n = 0;
    co_await s.async_read_some(buf.prepare(want), resumeInto(ec, n));
    buf.commit(n);
    if (ec == net::error::eof) ec = bhttp::error::partial_message;
    if (ec) co_return;
  }
}

bool isParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

void closeStream(TcpSocket& s) {
  error_code ec;
  s.shutdown(TcpSocket::shutdown_send, ec);
}

void closeStream(TlsStream& s) {
  s.closeNotify();
  error_code ec;
  s.next_layer().shutdown(TcpSocket::shutdown_send, ec);
}

// Output buffers are lent to connections by their thread for one response, so
// responses reuse one allocation while idle connections hold none. A coroutine
// may resume on another thread, so the spare is reached only from these two
// functions, never inlined: no thread's variable is addressed across a suspension.
std::string& spareOutput() {
  thread_local std::string spare;
  return spare;
}

[[gnu::noinline]] void borrow(std::string& out) {
  std::string& spare = spareOutput();
  // (An empty string still has the capacity of its inline storage.)
  if (spare.capacity() > out.capacity()) out.swap(spare);
}

[[gnu::noinline]] void giveBack(std::string& out) {
  std::string& spare = spareOutput();
  out.clear();
  if (out.capacity() <= kKeptOutputBuffer && out.capacity() > spare.capacity()) out.swap(spare);
  std::string().swap(out);
}

// How reading a request ended: handed to the chain, refused by the server with
// a status of its own, or the connection ends without a word (the peer left).
struct ReadOutcome {
  int refusal = 0;  // the status of the server's own reply, when refused
  bool ended = false;
  bool keepAlive = true;
};

// What the head just read (with the outcome ec of reading it) makes of the
// request. bodyFollows says that its body is still to be read (readRequestBody).
ReadOutcome judgeHead(const error_code& ec, const RequestParser& parser, const Request& req,
                      bool& bodyFollows) {
  ReadOutcome o;
  bodyFollows = false;
  const bool bodyUnread = ec == bhttp::error::body_limit && parser.optionsStar;
  if (bodyUnread) {
    // answered all the same; the unread body ends the connection
  } else if (ec == bhttp::error::header_limit) {
    o.refusal = 431;
  } else if (ec && isParseError(ec)) {
    o.refusal = parser.refusal != 0 ? parser.refusal : 400;
  } else if (ec) {
    o.ended = true;
  }
  if (o.refusal == 0 && !o.ended) {
    if (req.versionMajor != 1) {
      o.refusal = 505;
    } else if (req.versionMinor >= 1 && !req.headers.has("Host")) {
      o.refusal = 400;  // RFC 9112, 3.2
    }
  }
  if (o.refusal != 0 || o.ended) return o;
  o.keepAlive = parser.keep_alive() && !bodyUnread;
  bodyFollows = !bodyUnread && !parser.is_done();
  return o;
}

// Reads the body of a request whose head came without it (and drops it),
// answering "100 Continue" first when the client waits for it.
template <class Stream>
Task<void> readRequestBody(Stream& s, boost::beast::flat_buffer& buf, RequestParser& parser,
                           const Request& req, std::string& out, ReadOutcome& o) {
  if (parser.expectContinue && req.versionMinor >= 1) {
    Response interim;
    interim.writeStatus(100);
    finishReply(interim, req, ReplyKind::interim);
    out.clear();
    renderHead(out, interim, 1, "");
    bool ok = co_await sendReply(s, out, BodyCursor());
    if (!ok) {
      o.ended = true;
      co_return;
    }
  }
  error_code ec;
  co_await readBody(s, buf, parser, ec);
  if (ec == bhttp::error::body_limit) {
    o.keepAlive = false;  // the rest of the body is not read
  } else if (ec == bhttp::error::header_limit) {
    o.refusal = 431;
  } else if (ec && isParseError(ec)) {
    o.refusal = 400;
  } else if (ec) {
    o.ended = true;
  }
}

// The server's own reply to a request it refuses, after which the connection
// closes.
template <class Stream>
Task<void> refuse(Stream& s, std::string& out, int status) {
  Response res;
  ownErrorReply(res, status);
  finishReply(res, Request(), ReplyKind::closing);
  out.clear();
  renderHead(out, res, 1, "close");
  co_await sendReply(s, out, BodyCursor(res.body(), true));
}

// Frames the response to req: its head into out. Gives whether a body goes
// out, and in whole whether it goes in the same write as the head.
bool renderResponse(std::string& out, const Response& res, const Request& req, bool keepAlive,
                    bool& whole) {
  std::string_view connection;
  if (!keepAlive && req.versionMinor >= 1) connection = "close";
  if (keepAlive && req.versionMinor == 0) connection = "keep-alive";
  const bool withBody = req.method != "HEAD" && bodyAllowedForStatus(res.status());
  whole = !withBody || BodyCursor::goesWhole(res.body());
  out.clear();
  out.reserve(kHeadReserve + (withBody && whole ? res.body().size() : 0));
  renderHead(out, res, req.versionMinor, connection);
  return withBody;
}

// The slot of the kept answers' renderings that holds the head of a keep-alive
// HTTP/1.1 reply up to its Date field.
constexpr size_t kHeadSlot = 0;

// The head of an answer the reply memo gives again, from the rendering kept
// beside it, with the current Date: false when there is none (or the request is
// not of the form it was rendered for).
bool replayKeptHead(std::string& out, const Response& res, const Request& req, bool keepAlive) {
  if (!res.replayed() || !keepAlive || req.versionMinor != 1) return false;
  const KeptAnswer::Rendering& head = res.kept()->renderings[kHeadSlot];
  if (!head.set) return false;
  const std::string& date = currentDate();
  out.clear();
  // Room for a body that goes in the same write.
  out.reserve(head.bytes.size() + date.size() + 10 + res.body().size());
  out.append(head.bytes).append("Date: ").append(date).append("\r\n\r\n");
  return true;
}

// Keeps head, the head just rendered for the answer the reply memo keeps (or
// gave again), beside it, when its last field is Date (put in afresh each time).
void keepHead(const Response& res, const Request& req, bool keepAlive, std::string_view head) {
  KeptAnswer* kept = res.kept();
  if (kept == nullptr || !keepAlive || req.versionMinor != 1) return;
  const std::string_view* date = res.header().get("Date");
  if (date == nullptr) return;
  // The head must end "\r\nDate: <date>\r\n\r\n".
  const size_t tail = 2 + 6 + date->size() + 4;
  if (head.size() <= tail) return;
  const std::string_view end = head.substr(head.size() - tail);
  if (!end.starts_with("\r\nDate: ") || end.substr(8, date->size()) != *date ||
      !end.ends_with("\r\n\r\n"))
    return;
  KeptAnswer::Rendering& keptHead = kept->renderings[kHeadSlot];
  keptHead.bytes.assign(head.substr(0, head.size() - tail + 2));
  keptHead.set = true;
}

// One connection: requests in turn until one of them ends it.
template <class Stream>
Task<void> session(Stream& stream, const Handler& handler) {
  boost::beast::flat_buffer buf;
  Request req;
  Response res;
  std::string out;
  constexpr bool plain = std::is_same_v<Stream, TcpSocket>;
  bool smallReply = true;  // whether the last reply went out whole in one write
  for (;;) {
    req.headers.clear();
    res.clear();
    RequestParser parser(req);
    // Once a head is read from the socket after a small reply, the other ready
    // connections get a turn before it is answered, so that heads that arrived
    // together are all read first and one look at the change notices answers
    // for them all. Over TLS the other connections also go first before the
    // read (the TLS stream's read tries the socket first either way, and mostly
    // finds it empty); on a plain connection a turn there would not make the
    // library's receive, which also tries the socket first, find it any fuller
    // (see bench/README.md).
    error_code readEc;
    const bool more = parser.feedHead(buf, readEc);
    if constexpr (!plain)
      if (more && smallReply) co_await yieldTurnOf(stream.get_executor());
    bool headRead = !more;
    while (!headRead) {
      net::mutable_buffer space;
      if (!headSpace(buf, space, readEc)) break;
      size_t n = 0;
      co_await stream.async_read_some(space, resumeInto(readEc, n));
      headRead = !tookHeadBytes(buf, parser, n, req.receivedAt, readEc);
    }
    if (!readEc && (smallReply || !more)) co_await yieldTurnOf(stream.get_executor());
    bool bodyFollows = false;
    ReadOutcome read = judgeHead(readEc, parser, req, bodyFollows);
    if (bodyFollows) co_await readRequestBody(stream, buf, parser, req, out, read);
    borrow(out);
    if (read.refusal != 0) co_await refuse(stream, out, read.refusal);
    if (read.refusal != 0 || read.ended) break;

    respond(handler, res, req);
    bool withBody = true;
    if (!replayKeptHead(out, res, req, read.keepAlive)) {
      unfoldReply(res, req);
      withBody = renderResponse(out, res, req, read.keepAlive, smallReply);
      keepHead(res, req, read.keepAlive, out);
    } else {
      smallReply = BodyCursor::goesWhole(res.body());
    }
    // Sent at once as a rule; the coroutine that waits only when the socket did
    // not take it all (over TLS, also for a body with large file regions).
    BodyCursor body = withBody ? BodyCursor(res.body(), smallReply) : BodyCursor();
    const SendState state = sendNow(stream, out, body);
    bool sent = state == SendState::finished;
    if (state == SendState::blocked) sent = co_await sendRest(stream, out, body);
    if (!sent || !read.keepAlive) break;
    // Between requests the connection holds no file and no output buffer (that
    // goes back to the thread's pool), and its read buffer only when small: with
    // many idle keep-alive connections, what each one keeps is most of the memory.
    res.body().clear();
    giveBack(out);
    if (buf.size() == 0 && buf.capacity() > kKeptReadBuffer) buf.shrink_to_fit();
  }
  closeStream(stream);
}

}  // namespace

namespace {

// False when no byte of s is below 14, so s holds neither CR (13) nor LF (10);
// eight bytes at a time, the last eight overlapping the ones before.
bool mayHoldLineBreak(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto below14 = [&](size_t at) {
    uint64_t x;
    std::memcpy(&x, s.data() + at, 8);
    return ((x - kOnes * 14) & ~x & kHigh) != 0;
  };
  if (s.size() < 8) {
    for (char c : s)
      if (static_cast<unsigned char>(c) < 14) return true;
    return false;
  }
  for (size_t i = 0; i + 8 < s.size(); i += 8)
    if (below14(i)) return true;
  return below14(s.size() - 8);
}

// A value can carry request text (a redirect's Location): its CR and LF, copied
// to at, become spaces so that nothing can end the header line early.
void breakNoLine(char* at, std::string_view value) {
  if (!mayHoldLineBreak(value)) return;
  for (char* c = at; c != at + value.size(); ++c)
    if (*c == '\r' || *c == '\n') *c = ' ';
}

}  // namespace

void renderHead(std::string& out, const Response& w, int versionMinor,
                std::string_view connection) {
  const int status = w.status();
  std::string_view text = statusText(status);
  if (text.empty()) text = "status code";
  // The size is known up front, so the head is copied in with no checks between.
  size_t size = 13 + text.size() + 2 + 2;
  for (const HeaderMap::Field& f : w.header()) size += f.name.size() + 2 + f.value.size() + 2;
  if (!connection.empty()) size += 12 + connection.size() + 2;
  const size_t start = out.size();
  out.resize(start + size);
  char* p = out.data() + start;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(versionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  *p++ = static_cast<char>('0' + status / 100 % 10);
  *p++ = static_cast<char>('0' + status / 10 % 10);
  *p++ = static_cast<char>('0' + status % 10);
  *p++ = ' ';
  put(text);
  put("\r\n");
  const auto end = w.header().end();
  for (auto it = w.header().begin(); it != end;) {
    if (it->wireForm()) {
      // Stored as it goes out, and usually right after the field before it (a
      // block's fields, or fields added in turn): the run is one copy.
      const char* from = it->name.data();
      const char* to = it->value.data() + it->value.size() + 2;
      auto next = it + 1;
      while (next != end && next->wireForm() && next->name.data() == to) {
        to = next->value.data() + next->value.size() + 2;
        ++next;
      }
      char* dst = p;
      put(std::string_view(from, static_cast<size_t>(to - from)));
      for (; it != next; ++it)
        if (!it->lineSafe) breakNoLine(dst + (it->value.data() - from), it->value);
    } else {
      put(it->name);
      put(": ");
      char* v = p;
      put(it->value);
      put("\r\n");
      if (!it->lineSafe) breakNoLine(v, it->value);
      ++it;
    }
  }
  if (!connection.empty()) {
    put("Connection: ");
    put(connection);
    put("\r\n");
  }
  put("\r\n");
}

Task<void> serveHttp1(TcpSocket& socket, const Handler& handler) {
  error_code ec;
  socket.native_non_blocking(true, ec);
  co_await session(socket, handler);
}

Task<void> serveHttp1(TlsStream& stream, const Handler& handler) {
  co_await session(stream, handler);
}

}  // namespace qk::http
