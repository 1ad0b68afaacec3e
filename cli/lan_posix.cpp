/*
 * Reads the machine's network interfaces through getifaddrs and copies them into NetInterface
 * values, so nothing returned points into the system's list.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cli/lan.h"

namespace qk::cli {

// getifaddrs lists one entry per address; entries are grouped back into
// interfaces, ordered by interface index as the system numbers them.
std::optional<std::vector<NetInterface>> listInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  struct Entry {
    std::string name;
    unsigned index;
    NetInterface ni;
  };
  std::vector<Entry> entries;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.name == a->ifa_name; });
    if (it == entries.end()) {
      Entry e{a->ifa_name, ::if_nametoindex(a->ifa_name), {}};
      // Starts an empty list; left at nullopt it would mean failure, and the emplace_back calls
      // below need a value.
      e.ni.addresses.emplace();
      entries.push_back(std::move(e));
      // push_back may move the entries, which invalidates the old iterator.
      it = entries.end() - 1;
    }
    it->ni.up = (a->ifa_flags & IFF_UP) != 0;
    it->ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry without an address still registers its interface and flags.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      // The address is stored in network byte order, so its bytes in memory are already in written
      // order.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      it->ni.addresses->emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      it->ni.addresses->emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  // Stable, so interfaces with equal indexes, such as the 0 if_nametoindex returns on failure,
  // keep the order in which they were first seen.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<NetInterface> out;
  for (Entry& e : entries) out.push_back(std::move(e.ni));
  return out;
}

}  // namespace qk::cli
