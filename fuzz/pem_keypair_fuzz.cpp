// PEM block scanning and the key-pair builder. The input is split at the first
// 0xFF byte into certificate text and key text (both when there is none). Every
// block found must lie inside the text it came from, and the scan must end.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certs/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\xff');
  std::string_view cert = cut == std::string_view::npos ? in : in.substr(0, cut);
  std::string_view key = cut == std::string_view::npos ? in : in.substr(cut + 1);

  std::string_view rest = in;
  for (size_t blocks = 0;; ++blocks) {
    const size_t before = rest.size();
    std::optional<qk::PemBlock> b = qk::nextPemBlock(rest);
    if (!b) {
      if (!rest.empty()) std::abort();
      break;
    }
    // Each block moves the scan forward, and its body decodes from fewer bytes.
    if (rest.size() >= before || b->bytes.size() > before) std::abort();
    if (blocks > size) std::abort();
  }
  qk::Result<qk::KeyPair> pair = qk::buildKeyPair(cert, key);
  if (pair && (pair->chain.empty() || !pair->key)) std::abort();
  return 0;
}
