#include "cli/lan.h"

#include <gtest/gtest.h>

namespace qk::cli {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
Bytes mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}
Bytes v6() { return {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}; }

NetInterface iface(bool up, bool loopback, std::vector<Bytes> addrs) {
  NetInterface n;
  n.up = up;
  n.loopback = loopback;
  n.addresses = std::move(addrs);
  return n;
}

TEST(Lan, Filtering) {
  struct Case {
    std::vector<NetInterface> ifaces;
    std::vector<std::string> want;
    const char* why;
  };
  NetInterface failed;
  failed.up = true;
  const Case cases[] = {
      {{iface(false, false, {v4(192, 168, 1, 2)})}, {"localhost"}, "down interface"},
      {{iface(true, true, {v4(127, 0, 0, 1)}), iface(true, false, {v4(10, 0, 0, 1)})},
       {"10.0.0.1"},
       "loopback interface skipped"},
      {{iface(true, false, {v4(127, 1, 2, 3), v4(10, 0, 0, 2)})},
       {"10.0.0.2"},
       "127/8 on a non-loopback interface"},
      {{iface(true, false, {v6(), v4(10, 0, 0, 3), Bytes{}})},
       {"10.0.0.3"},
       "IPv6 and empty addresses dropped"},
      {{iface(true, false, {mapped(192, 168, 0, 7)})}, {"192.168.0.7"}, "IPv4-mapped"},
      {{iface(true, false, {v4(169, 254, 1, 1), v4(169, 253, 1, 1), v4(169, 25, 1, 1)})},
       {"169.253.1.1", "169.25.1.1"},
       "only 169.254/16 is link-local"},
      {{iface(true, false, {v4(10, 0, 0, 9)}), iface(true, false, {v4(10, 0, 0, 9)})},
       {"10.0.0.9", "10.0.0.9"},
       "duplicates kept, interface order kept"},
      {{iface(true, false, {v6()}), failed}, {"localhost"}, "none usable"},
      {{failed, iface(true, false, {v4(1, 2, 3, 4)})}, {"1.2.3.4"}, "one address list failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(filterLanIPv4s(c.ifaces), c.want) << c.why;
}

TEST(Lan, UnreadableListIsEmpty) { EXPECT_TRUE(filterLanIPv4s(std::nullopt).empty()); }

}  // namespace
}  // namespace qk::cli
