/*
 * Checks which candidate addresses pass Filter and in what order, how IsVirtual judges interface
 * names, and that Filter leaves LAN's result alone. Fixed tables drive the first three tests; the
 * last reads the real interfaces, so it asserts only a property that also holds for an empty list.
 */
#include "internal/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace kelvra::netaddr {

void PrintTo(const Addr& a, std::ostream* os) { *os << a.IP << "@" << a.Interface; }

namespace {

TEST(Netaddr, FilterKeepsPrivateRealInterfacesInRankOrder) {
  std::vector<Addr> in = {
      {"10.0.0.7", "en5"},       {"192.168.1.20", "en0"},  {"192.168.64.1", "bridge0"},
      {"10.8.0.2", "utun3"},     {"172.20.1.5", "eth1"},   {"8.8.8.8", "eth2"},
      {"fe80::1", "en0"},        {"192.168.1.20", "en7"},  {"::ffff:192.168.2.9", "wlan0"},
      {"172.32.0.1", "eth3"},    {"not-an-ip", "eth4"},    {"10.1.1.1", "docker0"},
  };
  std::vector<Addr> want = {
      {"192.168.1.20", "en0"}, {"10.0.0.7", "en5"}, {"172.20.1.5", "eth1"}, {"::ffff:192.168.2.9", "wlan0"}};
  // The rank looks at the address text: a mapped form is not "192.168." and keeps its place
  // among the others.
  EXPECT_EQ(Filter(in), want);
}

TEST(Netaddr, ExampleOfFourInterfaces) {
  std::vector<Addr> in = {
      {"192.168.1.20", "en0"}, {"10.0.0.7", "en5"}, {"192.168.64.1", "bridge0"}, {"10.8.0.2", "utun3"}};
  std::vector<Addr> want = {{"192.168.1.20", "en0"}, {"10.0.0.7", "en5"}};
  EXPECT_EQ(Filter(in), want);
}

TEST(Netaddr, IsVirtual) {
  struct Case {
    const char* name;
    bool virt;
  } cases[] = {
      {"docker0", true}, {"br-1a2b", true}, {"vEthernet (WSL)", true}, {"Hyper-V Adapter", true},
      {"tun0", true},    {"tap1", true},    {"my-tailscale0", true},   {"en0", false},
      {"eth0", false},   {"wlan0", false},  {"xtun0", false},          {"mybridge", true},
      {"enp3s0", false}, {"wgx", true},     {"lo", false},
  };
  // xtun0 contains tun but does not start with it, and three characters are too short to match
  // inside a name; mybridge matches there.
  for (const auto& c : cases) EXPECT_EQ(IsVirtual(c.name), c.virt) << c.name;
}

TEST(Netaddr, LANListsOnlyFilteredAddresses) {
  // Whatever this machine has: every listed address passes the filter unchanged.
  auto lan = LAN();
  EXPECT_EQ(Filter(lan), lan);
}

}  // namespace
}  // namespace kelvra::netaddr
