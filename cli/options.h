// The command line: the ten options, their defaults, and the parser with its exact
// rules and messages (one or two hyphens, name=value, booleans that never take the
// next argument, integer forms of -port). Pure; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace qk::cli {

struct Options {
  long long port = 8000;
  std::string dir = ".";
  bool cache = false;
  bool https = false;
  std::string cert;
  std::string key;
  bool writecert = false;
  bool watch = false;
  std::string title;
  std::string host;

  bool tlsOn() const { return https || !cert.empty() || !key.empty(); }
};

struct ParseResult {
  enum class Outcome { ok, help, error };
  Outcome outcome = Outcome::ok;
  Options options;
  std::string message;  // for Outcome::error: the line for standard error, without line feed

  int exitStatus() const { return outcome == Outcome::ok ? -1 : outcome == Outcome::help ? 0 : 2; }
};

// Parses the arguments after the program name.
ParseResult parseOptions(const std::vector<std::string>& args);

// Reads a signed 64-bit integer in decimal, 0x, 0o, 0b or leading-0 octal form
// with single underscores between digits. Returns "" on success, else the reason
// ("parse error" or "value out of range").
std::string parseInt64(const std::string& text, long long& out);

}  // namespace qk::cli
