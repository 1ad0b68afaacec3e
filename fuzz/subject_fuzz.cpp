// The certificate summary formatters on DER from the input: an X.509 name for the
// RFC 4514 subject text, a whole certificate for the summary, and the raw bytes as
// a subjectAltName IP address.
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "certs/cert_export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  if (X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(size))) {
    const bool empty = X509_NAME_entry_count(name) == 0;
    std::string text = qk::distinguishedNameText(name);
    X509_NAME_free(name);
    // Every attribute ends up as "type=value": the text is empty only for an empty name.
    if (text.empty() != empty) std::abort();
  }
  p = data;
  if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(size))) {
    std::string summary = qk::certSummary(cert);
    X509_free(cert);
    if (summary.rfind("cert subject : ", 0) != 0 || summary.back() != '\n') std::abort();
  }
  std::string ip = qk::ipAddressText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ip.empty()) std::abort();
  return 0;
}
