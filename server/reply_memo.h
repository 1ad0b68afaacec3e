// ReplyMemo: the heads of recent whole-file replies to plain GETs, kept by each
// serving thread and sent again to a request of the same shape for the same
// target once the handler has confirmed what the reply was made from
// (Handler::answerAgain). That spares the handler chain and the rendering of the
// head for the commonest request of all: a player or a page asking again for a
// file it asked for before. The body is never kept; it is the file as it is.
// Not thread-safe: each thread uses its own (ofThisThread).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"

namespace qk::http {

class ReplyMemo {
 public:
  // Whether a kept head may answer req: a GET over HTTP/1.1 on a connection
  // that stays open, with no field but those that no handler reads (Host, the
  // Accept fields, User-Agent, Origin, Referer, ...). Conditional and range
  // requests, other methods and versions always go through the chain.
  static bool eligible(const Request& req, bool keepAlive);

  // Answers an eligible req from the head kept for its target: res gets the body
  // from handler.answerAgain, out the head with the current Date. False when
  // nothing is kept for the target or the handler did not confirm it; res and
  // out are then as they were.
  bool answer(const Handler& handler, const Request& req, Response& res, std::string& out);

  // Keeps head, the rendered head of res that handler gave the eligible req, when
  // res has a basis and its last field is Date (put in afresh on each answer).
  // A head answers only requests to the same handler.
  void keep(const Handler& handler, const Request& req, const Response& res, std::string_view head);

  // Forgets every kept head.
  void clear() { entries_.reset(); }

  // The calling thread's memo. A coroutine may resume on another thread: use
  // the reference only where it cannot suspend.
  static ReplyMemo& ofThisThread();

 private:
  struct Entry {
    const Handler* handler = nullptr;     // null: unused
    std::string path, rawPath, rawQuery;  // the target, as the request gave it
    ReplyBasis basis;
    std::string head;  // the head up to the Date field
  };
  Entry& entryFor(const Request& req);

  std::unique_ptr<Entry[]> entries_;  // made at the first keep
};

}  // namespace qk::http
