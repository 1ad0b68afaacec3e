// The HTTP/1.x request head parser: Beast's basic_parser filling our Request from
// its callbacks (method, version, target split by parseTarget, header fields),
// with the header limit and the "OPTIONS *" body limit. Bodies are dropped as they
// arrive. One parser per request; not shared between threads.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <limits>
#include <string_view>

#include "server/http.h"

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

 private:
  void on_request_impl(verb, std::string_view method, std::string_view target, int version,
                       error_code& ec) override {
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
  void on_response_impl(int, std::string_view, int, error_code&) override {}
  void on_field_impl(field f, std::string_view name, std::string_view value, error_code&) override {
    if (f == field::expect && equalFold(value, "100-continue")) expectContinue = true;
    r_.headers.add(name, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(std::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, std::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& r_;
};

}  // namespace qk::http
