// The socket headers come first: iphlpapi.h uses their types.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <vector>

#include "cli/lan.h"

namespace qk::cli {

std::optional<std::vector<NetInterface>> listInterfaces() {
  // Passed in as the buffer's capacity; when the call reports an overflow it comes back as the
  // size needed, which the next resize uses.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // Adapters can appear between two calls, so a size just reported may already be too small; a
  // fourth overflow counts as failure.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return std::nullopt;
  std::vector<NetInterface> out;
  // The nodes and the socket addresses they point to lie inside buf, so buf must stay unchanged
  // until this loop ends.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface ni;
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Engages the list even for an adapter without addresses, which then has an empty list, not an
    // absent one.
    ni.addresses.emplace();
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        ni.addresses->emplace_back(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        ni.addresses->emplace_back(b, b + 16);
      }
    }
    out.push_back(std::move(ni));
  }
  return out;
}

}  // namespace qk::cli
