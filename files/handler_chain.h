// The whole handler chain of the server: the reply memo, corsWrap, then the static file handler
// (which also does the work of a prefix link for "/": see FileServer). Built once
// at start-up; immutable and thread-safe.
#pragma once

#include <memory>
#include <string>

#include "files/withheld.h"
#include "http/http.h"

namespace qk::http {

// ReplyMemo -> corsWrap -> the static file handler rooted at root, which answers
// the withheld files as absent.
std::shared_ptr<const Handler> buildHandlerChain(const std::string& root, bool allowCache,
                                                 WithheldFiles withheld = {});

}  // namespace qk::http
