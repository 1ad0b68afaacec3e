#include "cli/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "cli/console.h"
#include "cli/options.h"
#include "server/chain.h"
#include "server/listener.h"

namespace qk::cli {

int runMain(const std::vector<std::string>& args) {
  ParseResult parsed = parseOptions(args);
  if (parsed.outcome == ParseResult::kError) {
    std::string line = parsed.message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    usage();
    return parsed.exitStatus();
  }
  if (parsed.outcome == ParseResult::kHelp) {
    usage();
    return parsed.exitStatus();
  }
  const Options& o = parsed.options;

  Result<std::string> served = absolutePath(o.dir.empty() ? std::string(".") : o.dir);
  if (!served) fatal("invalid -dir " + quote(o.dir) + ": " + served.error().message());
  struct stat st {};
  if (::stat(served->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    fatal("serving dir not found or not a directory: " + *served);

  std::shared_ptr<const http::Handler> chain = http::buildHandlerChain(*served, o.cache);

  brandStart(kProductName, kTagline);
  cliBanner(o.port, o.dir, o.cache, o.tlsOn());

  http::ServeConfig config;
  config.port = o.port;
  config.handler = chain;
  Error err = http::serve(config);
  fatal("server stopped: " + err.message());
}

}  // namespace qk::cli
