/*
 * Collects the host's interface addresses and narrows them to private IPv4 ones on interfaces that
 * do not look virtual. LAN walks the system's list and turns the usable entries into pairs of
 * address text and interface name. Filter then parses that text back into a number, drops what
 * does not fit and sorts the rest. Filter and IsVirtual work on their arguments alone, so they can
 * be run on made-up lists.
 */
#include "internal/netaddr/netaddr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <set>

#include "internal/platform/text/text.h"

namespace kelvra::netaddr {

namespace {

constexpr std::array<std::string_view, 30> kVirtualMarkers = {
    "docker", "br-",  "veth", "virbr",   "vmnet",   "vboxnet",   "virtualbox", "vmware",
    "vethernet", "hyper-v", "wsl", "podman", "cni", "flannel", "kube", "lxc", "lxd", "utun",
    "tun", "tap", "awdl", "llw", "bridge", "zt", "tailscale", "wireguard", "wg", "loopback",
    "pseudo", "npcap"};

// The IPv4 address in host order, also from an IPv4-mapped IPv6 text; nullopt otherwise.
std::optional<uint32_t> parseIPv4(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    // A mapped address (::ffff:a.b.c.d) holds the IPv4 part in the last 4 of its 16 bytes, most
    // significant first.
    const uint8_t* b = a6.s6_addr + 12;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  return std::nullopt;
}

bool isPrivate(uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
}

int rank(const std::string& ip) {
  if (platform::HasPrefix(ip, "192.168.")) return 0;
  if (platform::HasPrefix(ip, "10.")) return 1;
  return 2;
}

}  // namespace

bool IsVirtual(std::string_view name) {
  std::string lower = platform::ToLower(name);
  for (auto marker : kVirtualMarkers) {
    if (platform::HasPrefix(lower, marker)) return true;
    // Short markers count only at the start, since "tap" or "wg" could turn up inside an unrelated
    // name.
    if (marker.size() > 3 && lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<Addr> Filter(const std::vector<Addr>& candidates) {
  std::vector<Addr> kept;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    auto ip = parseIPv4(c.IP);
    // An address enters seen only after passing the other tests, so one met first on a virtual
    // interface is still kept when a real one carries it.
    if (!ip || !isPrivate(*ip) || IsVirtual(c.Interface) || seen.contains(c.IP)) continue;
    seen.insert(c.IP);
    kept.push_back(c);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Addr& a, const Addr& b) { return rank(a.IP) < rank(b.IP); });
  return kept;
}

std::vector<Addr> LAN() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<Addr> candidates;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may leave ifa_addr null, and the family is read through it below.
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Addr holds strings of its own, so the candidates stay valid after freeifaddrs.
    candidates.push_back({buf, ifa->ifa_name});
  }
  freeifaddrs(list);
  return Filter(candidates);
}

}  // namespace kelvra::netaddr
