#include "files/handler_chain.h"

#include "files/static_file.h"
#include "http/chain.h"

namespace qk::http {

std::shared_ptr<const Handler> buildHandlerChain(const std::string& root, bool allowCache,
                                                 WithheldFiles withheld, unsigned chains) {
  OpenFileCache::Options kept;
  kept.shareOf = chains;
  auto files = std::make_shared<const FileServer>(
      root, nullptr, std::make_shared<OpenFileCache>(kept), std::move(withheld));
  return std::make_shared<const corsWrap>(files, allowCache);
}

}  // namespace qk::http
