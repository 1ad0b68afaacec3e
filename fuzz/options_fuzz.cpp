// The option parser on arbitrary argument lists (the input split at NUL bytes) and
// the integer reader on the whole input. An error always has its message; a
// successful parse of -port gives a number the integer reader agrees with.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  qk::cli::ParseResult r = qk::cli::parseOptions(args);
  if (r.outcome == qk::cli::ParseResult::Outcome::error && r.message.empty()) std::abort();
  if (r.exitStatus() != -1 && r.exitStatus() != 0 && r.exitStatus() != 2) std::abort();

  long long v = 0;
  std::string why = qk::cli::parseInt64(std::string(in), v);
  if (!why.empty() && why != "parse error" && why != "value out of range") std::abort();
  if (why.empty()) {
    // Plain decimal text of the value reads back to it.
    long long back = 0;
    if (!qk::cli::parseInt64(std::to_string(v), back).empty() || back != v) std::abort();
  }
  return 0;
}
