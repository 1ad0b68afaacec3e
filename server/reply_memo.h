// ReplyMemo: the heads of recent whole-file replies to plain GETs, kept by each
// serving thread and sent again to a request of the same shape for the same
// target once the handler has confirmed what the reply was made from
// (Handler::answerAgain): the rendered head over HTTP/1.1, the header fields as
// they go to the encoder over HTTP/2. That spares the handler chain and the
// making of the head for the commonest request of all: a player or a page asking
// again for a file it asked for before. The body is never kept; it is the file
// as it is.
// Not thread-safe: each thread uses its own (ofThisThread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace qk::http {

class ReplyMemo {
 public:
  // Whether a kept head may answer req: a GET over HTTP/1.1 on a connection
  // that stays open, or over HTTP/2, with no field but those that no handler
  // reads (Host, the Accept fields, User-Agent, Origin, Referer, ...).
  // Conditional and range requests, other methods and versions always go
  // through the chain.
  static bool eligible(const Request& req, bool keepAlive);

  // The header fields of an HTTP/2 reply as they go to the encoder, but Date:
  // bytes holds each lower-case name followed by its value, lengths their sizes.
  struct Fields {
    std::string bytes;
    std::vector<std::pair<uint32_t, uint32_t>> lengths;
    void clear() {
      bytes.clear();
      lengths.clear();
    }
  };

  // Answers an eligible req from the head kept for its target: res gets the body
  // from handler.answerAgain, out the head with the current Date. False when
  // nothing is kept for the target or the handler did not confirm it; res and
  // out are then as they were.
  bool answer(const Handler& handler, const Request& req, Response& res, std::string& out);

  // Keeps head, the rendered head of res that handler gave the eligible req, when
  // res has a basis and its last field is Date (put in afresh on each answer).
  // A head answers only requests to the same handler.
  void keep(const Handler& handler, const Request& req, const Response& res, std::string_view head);

  // HTTP/2: answers an eligible req from the fields kept for its target: res
  // gets the body and status from handler.answerAgain; the caller sends the
  // fields given, with the current Date after them. Null when nothing is kept
  // for the target or the handler did not confirm it (res is then as it was);
  // the fields stay valid until the next keep on this thread.
  const Fields* answerFields(const Handler& handler, const Request& req, Response& res);

  // Keeps fields: those that handler's res to the eligible req went out with
  // over HTTP/2, all but the last, Date. Only a res with a basis is kept.
  void keepFields(const Handler& handler, const Request& req, const Response& res,
                  const Fields& fields);

  // Forgets every kept head.
  void clear() { entries_.reset(); }

  // The calling thread's memo. A coroutine may resume on another thread: use
  // the reference only where it cannot suspend.
  static ReplyMemo& ofThisThread();

 private:
  // A target's replies over each protocol, each with what it was made from.
  struct Entry {
    const Handler* handler = nullptr;     // null: unused
    std::string path, rawPath, rawQuery;  // the target, as the request gave it
    ReplyBasis headBasis;
    std::string head;  // over HTTP/1.1: the head up to the Date field (empty: none)
    ReplyBasis fieldsBasis;
    Fields fields;  // over HTTP/2 (no lengths: none)
  };
  Entry& entryFor(const Request& req);
  // The entry kept for req's target to handler, or null.
  Entry* find(const Handler& handler, const Request& req);
  // The entry for req's target, made its own if it held another's.
  Entry& claim(const Handler& handler, const Request& req);

  std::unique_ptr<Entry[]> entries_;  // made at the first keep
};

}  // namespace qk::http
