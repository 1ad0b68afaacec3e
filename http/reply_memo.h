// ReplyMemo: a link in front of the handler chain that keeps, on each serving
// thread, the status and header fields the chain gave to a plain GET of a whole
// file, and gives them again to a later GET of the same target once the chain
// has confirmed what the answer was made from (Handler::answerAgain). That
// spares the chain's work for the commonest request of all: a player or a page
// asking again for a file it asked for before. The body is never kept; it is the
// file as it is. What it keeps is protocol-neutral (KeptAnswer); a transport may
// keep its own rendering beside it and send that again with the current Date.
//
// A kept answer may go to a request whose fields differ from the first one's
// only in fields that no handler after it reads: each handler declares the
// fields it reads (Handler::fieldsRead), and a request with any of them always
// goes through the chain.
//
// Immutable and shared like any handler; what it keeps belongs to the thread.
#pragma once

#include <memory>

#include "http/http.h"

namespace qk::http {

class ReplyMemo final : public Handler {
 public:
  explicit ReplyMemo(std::shared_ptr<const Handler> next);
  void handle(Response& w, const Request& r) const override;
  RequestFields fieldsRead() const override { return read_; }

  // Whether a kept answer may answer r: a GET with none of the fields read.
  bool eligible(const Request& r) const;

  // Forgets what the calling thread keeps.
  static void forgetThisThread();

 private:
  const std::shared_ptr<const Handler> next_;
  const RequestFields read_;  // what next_ reads, asked once
  // The first letters, either case, of the names and prefixes read: most
  // request fields start with none of them.
  bool firstLetters_[256] = {};
};

}  // namespace qk::http
