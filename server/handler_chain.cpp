/*
 * Builds the request path: corsWrap sets its fields and answers OPTIONS itself, StripPrefix
 * refuses paths without a leading slash, and the file server, or a 404 handler when its header is
 * absent at build time, comes last.
 */
#include "server/chain.h"

#if __has_include("server/static_file.h")
#include "server/static_file.h"
#define QK_HAVE_FILE_SERVER 1
#endif

namespace qk::http {

#ifndef QK_HAVE_FILE_SERVER
namespace {
class NotFound final : public Handler {
public:
  void handle(Response& w, const Request&) const override { plainError(w, 404, "404 page not found"); }
};
}  // namespace
#endif

std::shared_ptr<const Handler> buildHandlerChain(const std::string& root, bool allowCache) {
#ifdef QK_HAVE_FILE_SERVER
  auto files = std::make_shared<const FileServer>(root);
#else
  (void)root;
  auto files = std::make_shared<const NotFound>();
#endif
  // Built from the inside out, since each wrapper takes the handler it passes requests to.
  auto strip = std::make_shared<const StripPrefix>(files);
  return std::make_shared<const corsWrap>(strip, allowCache);
}

}  // namespace qk::http
