// LAN address discovery: the IPv4 addresses under which other machines can reach
// this one, in interface order. The filtering is pure (tested over fake interface
// lists); reading the interfaces is platform code. Asked afresh on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qk::cli {

struct NetInterface {
  bool up = false;
  bool loopback = false;
  // Each address as 4 or 16 bytes; nullopt when the interface's list failed.
  std::optional<std::vector<std::vector<uint8_t>>> addresses;
};

// nullopt: the interface list could not be read (gives an empty result).
std::vector<std::string> filterLanIPv4s(const std::optional<std::vector<NetInterface>>& ifaces);

// Platform: the machine's interfaces in the system's order.
std::optional<std::vector<NetInterface>> listInterfaces();

std::vector<std::string> localIPv4s();

}  // namespace qk::cli
