/*
 * Composes the brand line, start-up banner and help, and writes them to standard output. The text
 * builders only return strings; brandStart, cliBanner and usage gather what those need (terminal
 * or not, absolute directory, LAN addresses) and pass the result to writeStdout. Text outside
 * ASCII is spelled as UTF-8 byte escapes.
 */
#include "cli/console.h"

#include "base/path.h"
#include "cli/lan.h"

namespace qk::cli {

// Returns two pieces, the name line and the rule, which brandStart writes one after the other.
std::vector<std::string> brandText(std::string_view name, std::string_view tagline, bool tty) {
  std::string line;
  std::string rule;
  if (tty) {
    // 1;36 is bold cyan, 90 grey and 1;34 bold blue. Each coloured run ends with a reset, so no
    // colour leaks into later output.
    line.append("\n\x1b[1;36m")
        .append(name)
        .append("\x1b[0m \x1b[90m\xe2\x80\x94 from\x1b[0m \x1b[1;34m");
    line.append(kPublisherHost).append("\x1b[0m \x1b[90m(").append(tagline).append(")\x1b[0m\n");
    rule.append("\x1b[90m");
    // The line character takes three bytes in UTF-8, so it cannot use the fill form of assign as
    // the plain rule does. Both rules are 49 columns wide.
    for (int i = 0; i < 49; ++i) rule.append("\xe2\x94\x80");
    rule.append("\x1b[0m\n");
  } else {
    line.append("\n").append(name).append(" \xe2\x80\x94 from ").append(kPublisherHost);
    line.append(" (").append(tagline).append(")\n");
    rule.assign(49, '-');
    rule.push_back('\n');
  }
  return {line, rule};
}

std::string bannerText(long long port, std::string_view servedDir, bool cache, bool tls,
                       const std::vector<std::string>& lanAddresses) {
  // Chosen once, so that the listed URLs and the tip agree on http or https.
  const std::string scheme = tls ? "https" : "http";
  const std::string p = std::to_string(port);
  std::string s;
  s.append("DORavod \xe2\x80\x94 minimal CORS local web server\n");
  s.append(57, '-').append("\n");
  s.append("serving : ").append(servedDir).append("\n");
  s.append("port    : ").append(p).append("\n");
  if (cache)
    s.append("cache   : on (browser caching allowed)\n");
  else
    s.append("cache   : off (no-store \xe2\x80\x94 every refresh fetches the latest)\n");
  if (tls) s.append("https   : on (self-signed cert, bound to 127.0.0.1 + localhost)\n");
  s.append("\nServing at:\n");
  // One URL for each address, in the order given; an empty list leaves just the localhost line
  // below.
  for (const std::string& a : lanAddresses)
    s.append("  ").append(scheme).append("://").append(a).append(":").append(p).append("/\n");
  s.append("  ").append(scheme).append("://localhost:").append(p).append("/\n");
  s.append("\nTip: serving m3u8? Append your path, e.g. ").append(scheme);
  s.append("://localhost:").append(p).append("/master.m3u8\n");
  s.append("\nPress Ctrl+C to stop.\n");
  return s;
}

std::string helpText() {
  // Adjacent literals join into one string, so an option split over two source lines prints on one
  // line. Keep the columns aligned by hand.
  std::string s =
      "\n"
      "Usage:\n"
      "  qkserv [options]\n"
      "\n"
      "Options:\n"
      "  -port int        port to listen on (default 8000)\n"
      "  -dir string      directory to serve (default: current dir)\n"
      "  -cache           allow browser caching (default off = no-store, best for development)\n"
      "  -https           enable HTTPS with the built-in 30-year self-signed cert "
      "(127.0.0.1/localhost)\n"
      "  -cert string     path to your own TLS cert (PEM); pair with -key\n"
      "  -key string      path to your own TLS key (PEM); pair with -cert\n"
      "  -writecert       write the built-in cert to qkserver.crt/.key/.pem in the served dir "
      "and exit\n"
      "  -watch           auto-generate and keep updating playlist.json for the served dir\n"
      "  -host string     host/IP used in playlist URLs when -watch is on (default: auto-detected "
      "LAN IP)\n"
      "  -title string    playlist title when -watch is on (default: the served dir name)\n"
      "  -h               show this help\n"
      "\n"
      "Examples:\n"
      "  qkserv                                   # current dir, port 8000, no-cache\n"
      "  qkserv -port 9000 -dir ./dist            # custom port and dir\n"
      "  qkserv -https                            # enable HTTPS (trust the built-in cert first)\n"
      "  qkserv -https -cert my.crt -key my.key   # use your own cert\n"
      "  qkserv -writecert                        # export the built-in cert\n"
      "  qkserv -dir ./library -watch             # serve + auto-maintain playlist.json (auto LAN "
      "IP)\n"
      "  qkserv -dir ./library -watch -host 192.168.1.50  # ...with a specific host in playlist "
      "URLs\n"
      "\n"
      "Paste the printed URL into ZOVedozo to play a local m3u8:\n"
      "  ";
  // The text ends with the URL and no line break; usage adds it.
  s.append(kPublisherURL);
  return s;
}

void brandStart(std::string_view name, std::string_view tagline) {
  // isTTY is asked once, before the first write, so both pieces share one style.
  for (const std::string& piece : brandText(name, tagline, isTTY())) writeStdout(piece);
}

void cliBanner(long long port, std::string_view dir, bool cache, bool tls) {
  Result<std::string> served = absolutePath(dir);
  // If the path cannot be made absolute, the directory is shown blank and the banner still
  // appears.
  writeStdout(bannerText(port, served ? served.value() : std::string(), cache, tls, localIPv4s()));
}

void usage() {
  brandStart(kProductName, kTagline);
  writeStdout(helpText() + "\n");
}

}  // namespace qk::cli
