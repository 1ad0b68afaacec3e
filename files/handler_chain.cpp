/*
 * Builds the request handlers from the inside out, each wrapped in the next, and returns the
 * outermost.
 */
#include "files/handler_chain.h"

#include "base/speed.h"
#include "files/static_file.h"
#include "http/chain.h"
#include "http/reply_memo.h"

namespace qk::http {

std::shared_ptr<const Handler> buildHandlerChain(const std::string& root, bool allowCache,
                                                 WithheldFiles withheld, unsigned chains) {
  OpenFileCache::Options kept;
  kept.shareOf = chains;
  auto files = std::make_shared<const FileServer>(
      root, nullptr, std::make_shared<OpenFileCache>(kept), std::move(withheld));
  auto chain = std::make_shared<const corsWrap>(files, allowCache);
  // With the memo switched off the chain starts at corsWrap, with the same file handler behind it.
  if (!speed::kReplyMemo) return chain;
  return std::make_shared<const ReplyMemo>(chain);
}

}  // namespace qk::http
