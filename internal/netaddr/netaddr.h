#pragma once
// The machine's private IPv4 addresses under which other machines on the local network can
// reach it, without the addresses of virtual interfaces (containers, VMs, VPN tunnels).
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"

namespace kelvra::netaddr {

struct Addr {
  std::string IP;
  std::string Interface;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("ip", &Addr::IP), field("interface", &Addr::Interface));
  }
  bool operator==(const Addr&) const = default;
};

// Addresses of every interface that is up and not loopback, passed through Filter.
// An empty list when the interfaces cannot be listed.
std::vector<Addr> LAN();
// Private IPv4 only (IPv4-mapped IPv6 counts), no virtual interfaces, no repeated address
// (the first interface wins); 192.168.* first, then 10.*, then the rest, stable.
std::vector<Addr> Filter(const std::vector<Addr>& candidates);
// Lower-cased name starts with a marker, or contains a marker longer than 3 characters.
bool IsVirtual(std::string_view name);

}  // namespace kelvra::netaddr
