/*
 * Takes the program from its arguments to one of three ends: a usage text with an exit status, a
 * certificate export that returns 0, or a server that runs until it fails. Each step builds on
 * earlier ones: the options give the directory, the resolved directory roots the export, the
 * handler chains and the watcher, and the TLS configuration is ready before the listener starts.
 * Failures after option parsing go through fatal, which doesn't come back, so the code below each
 * check uses its result freely.
 */
#include "cli/startup.h"

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/stderr.h"
#include "certs/cert_export.h"
#include "cli/console.h"
#include "cli/directory.h"
#include "cli/lan.h"
#include "cli/options.h"
#include "files/handler_chain.h"
#include "http/chain.h"
#include "playlist/watch.h"
#include "server/listener.h"
#include "server/tls.h"

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace qk::cli {

int runMain(const Result<std::vector<std::string>>& args) {
  // Arguments that can't be read are an option error like any other.
  ParseResult parsed;
  if (args) {
    parsed = parseOptions(*args);
  } else {
    parsed.outcome = ParseResult::Outcome::error;
    parsed.message = args.error().message();
  }
  if (parsed.outcome == ParseResult::Outcome::error) {
    writeStderr(parsed.message + "\n");
    usage();
    // 2 here and 0 for help below; the -1 that exitStatus gives for ok never leaves this function.
    return parsed.exitStatus();
  }
  if (parsed.outcome == ParseResult::Outcome::help) {
    usage();
    return parsed.exitStatus();
  }
  const Options& o = parsed.options;

  // An empty -dir counts as the current directory, while the message still quotes the option as
  // given.
  Result<std::string> served = absolutePath(o.dir.empty() ? std::string(".") : o.dir);
  if (!served) fatal("invalid -dir " + quote(o.dir) + ": " + served.error().message());
  if (!isDirectory(*served)) fatal("serving dir not found or not a directory: " + *served);

  if (o.writecert) {
    brandStart(kProductName, kTagline);
    std::ostringstream summary;
    Status written = writeEmbeddedCert(*served, summary);
    if (!written) fatal("write cert: " + written.error().message());
    writeStdout(summary.str());
    writeStdout("\nWrote qkserver.crt / .key / .pem to: " + *served + "\n");
    writeStdout(
        "Install qkserver.crt into your browser/system trust store to use HTTPS without "
        "warnings.\n");
    return 0;
  }

  // TLS is set up before anything is printed, so its failures stand alone.
  std::optional<http::TlsConfig> tls;
  if (o.tlsOn()) {
    Result<http::TlsConfig> loaded = http::tlsConfigFromFlags(o.cert, o.key);
    if (!loaded) fatal(loaded.error().message());
    tls = std::move(loaded).value();
  }

  // The files of an export that hold the private key are never served.
  http::WithheldFiles withheld;
  for (const ExportedKeyFile& f : exportedKeyFiles()) {
    withheld.names.emplace_back(f.name);
    withheld.sizes.push_back(f.size);
  }
  // One chain for each serving thread, with its own caches.
  const unsigned threads = http::servingThreads();
  std::vector<std::shared_ptr<const http::Handler>> chains;
  // Passing threads lets each chain's open-file cache take its share of one budget: of 256
  // descriptors, 4 threads keep 64 each.
  for (unsigned i = 0; i < threads; ++i)
    chains.push_back(http::buildHandlerChain(*served, o.cache, withheld, threads));

  brandStart(kProductName, kTagline);
  cliBanner(o.port, o.dir, o.cache, o.tlsOn());

  http::ServeConfig config;
  config.port = o.port;
  config.handlers = std::move(chains);
  if (tls) config.tls = tls->native();

  if (o.watch) {
    WatchSettings ws = watchSettings(o.host, o.tlsOn(), o.port, o.title, *served,
                                     o.host.empty() ? localIPv4s() : std::vector<std::string>{});
    writeStdout(watchAnnouncement(ws));
    // The thread holds its own copy of ws and is never joined, since serving ends only with the
    // process.
    std::thread([ws] {
      watchPlaylist(ws.servedDir, ws.baseURL, ws.title, ws.playlistPath, std::chrono::seconds(2));
    }).detach();
  }
  startLog();
  Error err = http::serve(config);
  fatal("server stopped: " + err.message());
}

}  // namespace qk::cli
