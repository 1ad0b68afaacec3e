// The HTTP/1.x request parser: Beast's basic_parser filling our Request from its
// callbacks (method, version, target split by parseTarget, header fields), with
// the header limit, the "OPTIONS *" body limit and the framing rules of RFC 9112
// that Beast leaves open. Bodies are dropped as they arrive. One parser per
// request; not shared between threads.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "http/http.h"

namespace qk::http {

// Largest request line plus header block accepted; beyond it the reply is 431.
inline constexpr uint32_t kMaxHeaderBytes = 1052672;
// Request bodies of "OPTIONS *" are read and dropped up to this many bytes.
inline constexpr uint64_t kOptionsBodyLimit = 4096;

// Fills a Request straight from the parser's callbacks; bodies are dropped as
// they arrive, so a POST or PUT leaves the connection usable.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  explicit RequestParser(Request& r) : r_(r) {
    header_limit(kMaxHeaderBytes);
    // No limit of our own on bodies (they are dropped as read). Beast 1.74
    // compares the Content-Length against an unset limit as exceeding it, so
    // "no limit" is spelled as the largest value.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  bool expectContinue = false;
  bool optionsStar = false;
  // The status a refused head is answered with (400 or 501), when the parser
  // stopped on framing that peers may read differently; 0 otherwise.
  int refusal = 0;

  // Feeds the head bytes buffered in buf to the parser, consuming what it took;
  // true when the head needs more bytes (ec need_more). The whole head is held to
  // kMaxHeaderBytes however its bytes arrive (Beast's own limit counts only what
  // one put sees of it), or ec is header_limit.
  bool feedHead(boost::beast::flat_buffer& buf, error_code& ec) {
    namespace bhttp = boost::beast::http;
    ec = {};
    if (buf.size() == 0) {
      ec = bhttp::error::need_more;
      return true;
    }
    const size_t used = put(buf.data(), ec);
    buf.consume(used);
    headBytes_ += used;
    const size_t pending = ec == bhttp::error::need_more ? buf.size() : 0;
    if (headBytes_ + pending > kMaxHeaderBytes) ec = bhttp::error::header_limit;
    return ec == bhttp::error::need_more;
  }

  // Feeds the body bytes buffered in buf to the parser, which drops them; true
  // when the message needs more bytes. Its bytes other than the body (chunk
  // lines with their extensions, trailers) are held to kMaxHeaderBytes as well,
  // or ec is header_limit: a chunk line that never ends would otherwise grow buf
  // without bound.
  bool feedBody(boost::beast::flat_buffer& buf, error_code& ec) {
    namespace bhttp = boost::beast::http;
    eager(true);
    ec = {};
    while (buf.size() > 0 && !is_done()) {
      const size_t used = put(buf.data(), ec);
      buf.consume(used);
      afterHead_ += used;
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return false;
      if (used == 0) break;
    }
    if (is_done()) return false;
    if (afterHead_ - bodyBytes_ + buf.size() > kMaxHeaderBytes) {
      ec = bhttp::error::header_limit;
      return false;
    }
    return true;
  }

 private:
  friend struct RequestParserProbe;  // the tests' view of the body count

  // Beast's string_view is std::string_view or its own, by release: taken as ours.
  using BeastView = boost::beast::string_view;
  static std::string_view view(BeastView s) { return {s.data(), s.size()}; }

  void on_request_impl(verb, BeastView methodText, BeastView targetText, int version,
                       error_code& ec) override {
    const std::string_view method = view(methodText), target = view(targetText);
    r_.method.assign(method);
    r_.versionMajor = version / 10;
    r_.versionMinor = version % 10;
    if (!parseTarget(target, method == "CONNECT", r_)) {
      ec = boost::beast::http::error::bad_target;
      return;
    }
    optionsStar = method == "OPTIONS" && r_.path == "*";
    if (optionsStar) body_limit(kOptionsBodyLimit);
  }
  void on_response_impl(int, BeastView, int, error_code&) override {}
  void on_field_impl(field f, BeastView nameText, BeastView valueText, error_code&) override {
    const std::string_view name = view(nameText), value = view(valueText);
    // Trailer fields are read and dropped: nothing in a request may change after
    // its head (RFC 9110, 6.5.1).
    if (headDone_) return;
    if (f == field::expect && equalFold(value, "100-continue")) expectContinue = true;
    if (f == field::host && ++hosts_ > 1) badHost_ = true;
    if (f == field::host && !validHost(value)) badHost_ = true;
    if (f == field::transfer_encoding) codings_.push_back(std::string(value));
    r_.headers.add(name, value);
  }
  void on_header_impl(error_code& ec) override {
    headDone_ = true;
    refusal = framingRefusal();
    if (refusal != 0) ec = boost::beast::http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(BeastView body, error_code&) override {
    bodyBytes_ += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code&) override {
    bodyBytes_ += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  // RFC 9112, 3.2: one Host field, whose value is a uri-host with an optional
  // port (empty is allowed).
  static bool validHost(std::string_view v) {
    static constexpr auto kHostByte = alnumOr("-._~%!$&'()*+,;=:[]");
    for (char c : v)
      if (!kHostByte[static_cast<unsigned char>(c)]) return false;
    return true;
  }

  // The status for a head whose body length peers could work out differently
  // (RFC 9112, 6.1 and 6.3), or 0. Transfer-Encoding is refused in HTTP/1.0 and
  // together with Content-Length; chunked must be the last coding and appear
  // once, and no other coding is implemented.
  int framingRefusal() const {
    if (badHost_) return 400;
    if (codings_.empty()) return 0;
    if (r_.versionMinor == 0 || content_length()) return 400;
    size_t count = 0;
    size_t chunked = 0;
    bool lastChunked = false;
    bool other = false;
    for (const std::string& line : codings_) {
      std::string_view rest = line;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view c = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
        while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
        if (c.empty()) continue;  // empty list elements are allowed (RFC 9110, 5.6.1)
        ++count;
        lastChunked = equalFold(c, "chunked");
        if (lastChunked) {
          ++chunked;
        } else {
          other = true;
        }
      }
    }
    if (count == 0 || chunked > 1 || (chunked == 1 && !lastChunked)) return 400;
    if (other) return 501;
    // Beast must frame the body the same way.
    return this->chunked() ? 0 : 400;
  }

  Request& r_;
  bool headDone_ = false;
  bool badHost_ = false;
  int hosts_ = 0;
  // Body bytes handed out so far; every other byte of a message (its head,
  // chunk lines with their extensions, trailers) counts against kMaxHeaderBytes.
  uint64_t bodyBytes_ = 0;
  uint64_t headBytes_ = 0;            // bytes of the head consumed so far
  uint64_t afterHead_ = 0;            // bytes consumed after the head
  std::vector<std::string> codings_;  // the Transfer-Encoding field values
};

}  // namespace qk::http
