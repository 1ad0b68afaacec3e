/*
 * Reduces the interface list to dotted IPv4 addresses, keeping its order.
 */
#include "cli/lan.h"

#include <algorithm>

namespace qk::cli {

std::vector<std::string> filterLanIPv4s(const std::optional<std::vector<NetInterface>>& ifaces) {
  std::vector<std::string> out;
  // An unreadable list gives an empty result, while a readable one without usable addresses gives
  // "localhost" below.
  if (!ifaces) return out;
  // Start of an IPv4-mapped IPv6 address, whose last four bytes are the IPv4 address: FF FF
  // followed by C0 A8 01 32 gives 192.168.1.50.
  static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (const NetInterface& ni : *ifaces) {
    if (!ni.up || ni.loopback || !ni.addresses) continue;
    for (const std::vector<uint8_t>& ip : *ni.addresses) {
      const uint8_t* v4 = nullptr;
      if (ip.size() == 4) {
        v4 = ip.data();
      } else if (ip.size() == 16 && std::equal(mappedPrefix, mappedPrefix + 12, ip.begin())) {
        v4 = ip.data() + 12;
      }
      if (!v4) continue;                           // empty, or a real IPv6 address
      if (v4[0] == 127) continue;                  // loopback block, on any interface
      if (v4[0] == 169 && v4[1] == 254) continue;  // link-local
      out.push_back(std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." +
                    std::to_string(v4[2]) + "." + std::to_string(v4[3]));
    }
  }
  if (out.empty()) out.push_back("localhost");
  return out;
}

std::vector<std::string> localIPv4s() { return filterLanIPv4s(listInterfaces()); }

}  // namespace qk::cli
