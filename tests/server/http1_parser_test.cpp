// RequestParser fed the way the HTTP/1 session feeds it (server/http1.cpp:
// readHead and readBody around feedHead and feedBody), from a byte stream cut into reads at chosen
// points: whatever the cuts, every request must come out as it does when the
// whole stream arrives in one read.
#include "server/http1_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cstring>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace qk::http {

// What the parser keeps to itself: the body bytes it handed out.
struct RequestParserProbe {
  static uint64_t bodyBytes(const RequestParser& p) { return p.bodyBytes_; }
};

namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// What the session learns of one request: the parsed head, the body bytes it
// dropped, whether the connection may carry another request, or where it failed.
struct Outcome {
  std::string method, path, rawQuery;
  int major = 0, minor = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t bodyBytes = 0;
  bool keepAlive = false;
  error_code error;  // set: the session stops at this request
  int refusal = 0;

  bool operator==(const Outcome&) const = default;

  // One line; long values by size, so a table can spell what it expects.
  std::string text() const {
    if (error) {
      return "error: " + error.message() + (refusal != 0 ? " " + std::to_string(refusal) : "");
    }
    std::string s = method + " " + path + (rawQuery.empty() ? "" : "?" + rawQuery) + " HTTP/" +
                    std::to_string(major) + "." + std::to_string(minor) + " [";
    for (size_t i = 0; i < headers.size(); ++i) {
      const auto& [name, value] = headers[i];
      s += (i ? "|" : "") + name + ": " +
           (value.size() > 40 ? std::to_string(value.size()) + " bytes" : value);
    }
    return s + "] body=" + std::to_string(bodyBytes) + (keepAlive ? " keep-alive" : " close");
  }
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.text(); }

// A peer whose bytes arrive in pieces: each read returns at most what is left of
// the current piece (and at most what the reader asks for). 0 is the end of stream.
class PiecewiseStream {
 public:
  PiecewiseStream(std::string_view wire, std::vector<size_t> cuts) : wire_(wire) {
    cuts.push_back(wire.size());
    cuts_ = std::move(cuts);
  }
  size_t read(boost::asio::mutable_buffer into) {
    while (next_ < cuts_.size() && cuts_[next_] <= at_) ++next_;
    if (next_ == cuts_.size()) return 0;
    const size_t n = std::min(cuts_[next_] - at_, into.size());
    std::memcpy(into.data(), wire_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view wire_;
  std::vector<size_t> cuts_;  // ascending; the last is the end
  size_t next_ = 0;
  size_t at_ = 0;
};

// The session's loop over requests, without the replies: its readHead and
// readBody around the parser's feedHead and feedBody, until an error or a
// request that closes.
std::vector<Outcome> session(std::string_view wire, std::vector<size_t> cuts) {
  PiecewiseStream peer(wire, std::move(cuts));
  boost::beast::flat_buffer buf;
  // The first piece is in the buffer before the first parse, as one large read
  // would leave it: fed whole, the parser sees the stream in one put.
  buf.commit(peer.read(buf.prepare(wire.size())));
  auto readSome = [&] {
    const size_t n = peer.read(buf.prepare(boost::beast::read_size(buf, 65536)));
    buf.commit(n);
    return n;
  };

  std::vector<Outcome> out;
  for (;;) {
    Request req;
    RequestParser parser(req);
    Outcome& o = out.emplace_back();
    error_code ec;
    // readHead
    bool more = parser.feedHead(buf, ec);
    while (more) {
      if (readSome() == 0) {
        if (!parser.got_some()) {
          out.pop_back();  // the peer closed between requests
          return out;
        }
        parser.put_eof(ec);
        break;
      }
      more = parser.feedHead(buf, ec);
    }
    // readBody
    if (!ec && !parser.is_done()) {
      while (parser.feedBody(buf, ec)) {
        if (readSome() == 0) {
          ec = bhttp::error::partial_message;
          break;
        }
      }
    }
    if (ec) {
      // Of a failed request the session uses only the error and the refusal
      // (what it has of the head depends on where the bytes stopped).
      o.error = ec;
      o.refusal = parser.refusal;
      return out;
    }
    o.method = req.method;
    o.path = req.path;
    o.rawQuery = req.rawQuery;
    o.major = req.versionMajor;
    o.minor = req.versionMinor;
    for (const auto& f : req.headers) o.headers.emplace_back(f.name, f.value);
    o.bodyBytes = RequestParserProbe::bodyBytes(parser);
    o.keepAlive = parser.keep_alive();
    if (!o.keepAlive) return out;
  }
}

std::vector<std::string> texts(const std::vector<Outcome>& outcomes) {
  std::vector<std::string> t;
  for (const Outcome& o : outcomes) t.push_back(o.text());
  return t;
}

std::string errorText(bhttp::error e, int refusal = 0) {
  Outcome o;
  o.error = bhttp::make_error_code(e);
  o.refusal = refusal;
  return o.text();
}

// A request whose head (request line, fields, blank line) is exactly size bytes.
std::string headOfSize(size_t size, std::string_view target) {
  const std::string start = "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\nX-Big: ";
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

struct StreamCase {
  const char* why;
  std::string wire;
  std::vector<std::string> want;  // Outcome::text() of each request, fed whole
};

const std::vector<StreamCase>& smallStreams() {
  static const std::vector<StreamCase> cases = {
      {"pipelined: a body by length between two bodiless requests; HTTP/1.0 closes",
       "GET /a%20b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n"
       "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
       "GET /c HTTP/1.0\r\n\r\n"
       "GET /never-read HTTP/1.1\r\nHost: h\r\n\r\n",
       {"GET /a b?x=1&y HTTP/1.1 [Host: h] body=0 keep-alive",
        "POST /b HTTP/1.1 [Host: h|Content-Length: 5] body=5 keep-alive",
        "GET /c HTTP/1.0 [] body=0 close"}},
      {"chunked with extensions (a quoted one holding ';' and '=') and a trailer, which is "
       "dropped; then a request that closes",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value;q=\"a;b=c\"\r\nhello\r\n"
       "1A ; ext\r\nabcdefghijklmnopqrstuvwxyz\r\n"
       "0;last=1\r\nX-Trailer: t\r\nX-More: u\r\n\r\n"
       "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"POST /up HTTP/1.1 [Host: h|Transfer-Encoding: chunked] body=31 keep-alive",
        "GET /next HTTP/1.1 [Host: h|Connection: close] body=0 close"}},
      {"a chunked body of no chunks, no trailer; whitespace around a value is not part of it",
       "PUT /z HTTP/1.1\r\nHost: h\r\nX-Pad:  \t spaced value \t \r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"PUT /z HTTP/1.1 [Host: h|X-Pad: spaced value|Transfer-Encoding: chunked] body=0 "
        "keep-alive"}},
      // Inputs that must fail, after a good request on the same connection.
      {"framing refused: an unimplemented coding before chunked (501)",
       "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"
       "POST /bad HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {"GET /ok HTTP/1.1 [Host: h] body=0 keep-alive",
        errorText(bhttp::error::bad_transfer_encoding, 501)}},
      {"Transfer-Encoding with Content-Length, which Beast refuses itself (the session's 400)",
       "POST /bad HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       {errorText(bhttp::error::bad_transfer_encoding)}},
      {"a space in a field name",
       "GET /ok HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n",
       {"GET /ok HTTP/1.1 [Host: h] body=0 keep-alive", errorText(bhttp::error::bad_field)}},
      {"a chunk size that is not hex",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       {errorText(bhttp::error::bad_chunk)}},
      {"the peer leaves inside a body",
       "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
       {errorText(bhttp::error::partial_message)}},
      {"the peer leaves inside a head",
       "GET /x HTTP/1.1\r\nHost: h\r\nX-Cut: va",
       {errorText(bhttp::error::partial_message)}},
  };
  return cases;
}

TEST(Http1ParserTest, SmallStreamsFedWholeGiveTheExpectedRequests) {
  for (const StreamCase& c : smallStreams()) EXPECT_EQ(texts(session(c.wire, {})), c.want) << c.why;
}

// Every cut into two reads, then one read per byte: the same requests each time.
TEST(Http1ParserTest, SmallStreamsSplitAtEveryByteGiveTheSameRequests) {
  for (const StreamCase& c : smallStreams()) {
    const std::vector<Outcome> whole = session(c.wire, {});
    for (size_t cut = 1; cut < c.wire.size(); ++cut)
      ASSERT_EQ(session(c.wire, {cut}), whole) << c.why << "; cut at " << cut;
    std::vector<size_t> everyByte(c.wire.size() - 1);
    std::iota(everyByte.begin(), everyByte.end(), size_t{1});
    EXPECT_EQ(session(c.wire, everyByte), whole) << c.why << "; one byte per read";
  }
}

// Cuts for a head of about kMaxHeaderBytes: near the start, in the request line,
// in the middle, around the blank line that ends a head of kMaxHeaderBytes and
// in what follows; a 1 MiB head cut at every byte would take too long.
std::vector<size_t> cutsAroundTheLimit() {
  const size_t m = kMaxHeaderBytes;
  return {1, 9, 20, 33, m / 2, m - 5, m - 4, m - 3, m - 2, m - 1, m, m + 1, m + 7};
}

const std::string kNext = "GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// A head of exactly kMaxHeaderBytes is read, pipelined with a small request,
// however the reads fall.
TEST(Http1ParserTest, HeadAtTheSizeLimitWholeAndSplit) {
  const std::string wire = headOfSize(kMaxHeaderBytes, "/big") + kNext;
  const size_t value =
      kMaxHeaderBytes - std::string_view("GET /big HTTP/1.1\r\nHost: h\r\nX-Big: ").size() - 4;
  const std::vector<Outcome> whole = session(wire, {});
  EXPECT_EQ(texts(whole), (std::vector<std::string>{
                              "GET /big HTTP/1.1 [Host: h|X-Big: " + std::to_string(value) +
                                  " bytes] body=0 keep-alive",
                              "GET /after HTTP/1.1 [Host: h|Connection: close] body=0 close"}));
  for (size_t cut : cutsAroundTheLimit())
    EXPECT_EQ(session(wire, {cut}), whole) << "cut at " << cut;
}

// One byte more is refused with header_limit (the 431 reply), however the reads
// fall. (Beast holds the request line and the rest of the head to its limit
// separately, and the rest only from the first field not yet consumed by an
// earlier put, so without putHead's own count a head over the limit was read
// when it came in two reads.)
TEST(Http1ParserTest, HeadOverTheSizeLimitIsRefusedWhereverTheReadsEnd) {
  for (size_t over : {size_t{1}, std::string_view("GET /big HTTP/1.1\r\n").size() + 1}) {
    const std::string wire = headOfSize(kMaxHeaderBytes + over, "/big") + kNext;
    EXPECT_EQ(texts(session(wire, {})),
              std::vector<std::string>{errorText(bhttp::error::header_limit)})
        << over << " over";
    for (size_t cut : cutsAroundTheLimit())
      EXPECT_EQ(texts(session(wire, {cut})),
                std::vector<std::string>{errorText(bhttp::error::header_limit)})
          << over << " over; cut at " << cut;
  }
}

}  // namespace
}  // namespace qk::http
