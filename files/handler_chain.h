// The whole handler chain of the server: the reply memo, corsWrap, then the
// static file handler (which also does the work of a prefix link for "/": see
// FileServer). Built at start-up, one for each serving thread; immutable and
// thread-safe.
#pragma once

#include <memory>
#include <string>

#include "files/withheld.h"
#include "http/http.h"

namespace qk::http {

// ReplyMemo -> corsWrap -> the static file handler rooted at root, which answers
// the withheld files as absent. Its open-file cache keeps its share of the
// process's budget of kept descriptors, the chain being one of chains.
std::shared_ptr<const Handler> buildHandlerChain(const std::string& root, bool allowCache,
                                                 WithheldFiles withheld = {}, unsigned chains = 1);

}  // namespace qk::http
