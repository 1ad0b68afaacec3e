// The content sniffer on arbitrary leading bytes: always a type, only the first
// kSniffLength bytes count, and a type settled by the first kSniffPrefixLength
// bytes is the type of the whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view type = qk::http::sniffContentType(in);
  if (type.empty()) std::abort();
  if (size > qk::http::kSniffLength &&
      qk::http::sniffContentType(in.substr(0, qk::http::kSniffLength)) != type)
    std::abort();
  if (size > qk::http::kSniffPrefixLength) {
    auto settled = qk::http::sniffSettledByPrefix(in.substr(0, qk::http::kSniffPrefixLength));
    if (settled && *settled != type) std::abort();
  }
  return 0;
}
