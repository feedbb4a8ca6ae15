// The routing plans as command lines, checked as tables on any host.
#include <gtest/gtest.h>

#include "routing_plan.hpp"

namespace tavrisol {
namespace {

std::vector<std::string> joined(const CommandPlan& plan) {
  std::vector<std::string> lines;
  for (const auto& line : plan) {
    std::string text;
    for (const auto& word : line) text += (text.empty() ? "" : " ") + word;
    lines.push_back(text);
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(WindowsRouting, SetUpCommandLines) {
  EXPECT_EQ(
      joined(windows_routing::set_up("203.0.113.5", "192.168.0.1")),
      (Lines{"route add 203.0.113.5 mask 255.255.255.255 192.168.0.1 metric 5",
             "netsh interface ip set address Tavrisol static 10.0.85.2 255.255.255.0 10.0.85.1",
             "netsh interface ip set dns Tavrisol static 8.8.8.8",
             "route add 0.0.0.0 mask 128.0.0.0 10.0.85.1 metric 3",
             "route add 128.0.0.0 mask 128.0.0.0 10.0.85.1 metric 3"}));
  // No server address: no host route. A host name goes to route unchanged; an empty
  // gateway stays one (empty) argument.
  EXPECT_EQ(joined(windows_routing::set_up("", "192.168.0.1")).front(),
            "netsh interface ip set address Tavrisol static 10.0.85.2 255.255.255.0 10.0.85.1");
  EXPECT_EQ(windows_routing::set_up("", "g").size(), 4u);
  EXPECT_EQ(windows_routing::set_up("vpn.example.net", "").front(),
            (CommandLine{"route", "add", "vpn.example.net", "mask", "255.255.255.255", "", "metric",
                         "5"}));
}

TEST(WindowsRouting, TearDownCommandLines) {
  EXPECT_EQ(joined(windows_routing::tear_down("203.0.113.5")),
            (Lines{"route delete 203.0.113.5", "route delete 0.0.0.0 mask 128.0.0.0",
                   "route delete 128.0.0.0 mask 128.0.0.0"}));
  EXPECT_EQ(
      joined(windows_routing::tear_down("")),
      (Lines{"route delete 0.0.0.0 mask 128.0.0.0", "route delete 128.0.0.0 mask 128.0.0.0"}));
}

TEST(WindowsRouting, GatewayQueryAndItsOutput) {
  EXPECT_EQ(windows_routing::gateway_query(),
            (CommandLine{"powershell", "-Command",
                         "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | "
                         "Select-Object -First 1).NextHop"}));
  EXPECT_EQ(windows_routing::gateway_from_output("192.168.1.254\r\n"), "192.168.1.254");
  EXPECT_EQ(windows_routing::gateway_from_output("  \r\n"), "");
  EXPECT_EQ(windows_routing::gateway_from_output("10.0.0.1\xff\r\n"), "10.0.0.1\xEF\xBF\xBD");
  EXPECT_EQ(windows_routing::gateway_from_output("\u300010.0.0.1\u3000\r\n"), "10.0.0.1");
  EXPECT_EQ(kFallbackGateway, "192.168.1.1");
}

TEST(LinuxRouting, SetUpAndTearDownCommandLines) {
  EXPECT_EQ(linux_routing::gateway_query(), (CommandLine{"ip", "-4", "route", "show", "default"}));
  EXPECT_EQ(joined(linux_routing::set_up("203.0.113.5", "192.0.2.1")),
            (Lines{"ip -4 route add 203.0.113.5/32 via 192.0.2.1 metric 5",
                   "ip -4 addr replace 10.0.85.2/24 dev Tavrisol", "ip link set dev Tavrisol up",
                   "resolvectl dns Tavrisol 8.8.8.8",
                   "ip -4 route add 0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3",
                   "ip -4 route add 128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3"}));
  EXPECT_EQ(linux_routing::set_up("", "192.0.2.1").size(), 5u);
  EXPECT_EQ(joined(linux_routing::tear_down("203.0.113.5")),
            (Lines{"ip -4 route del 203.0.113.5/32 metric 5",
                   "ip -4 route del 0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3",
                   "ip -4 route del 128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3"}));
  EXPECT_EQ(linux_routing::tear_down("").size(), 2u);
}

TEST(LinuxRouting, GatewayOfTheLowestMetricDefaultRoute) {
  struct Case {
    const char* output;
    const char* gateway;
  } cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.5 metric 100\n", "192.168.1.1"},
      {"default via 10.0.0.1 dev wlan0 metric 600\n"
       "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n",
       "192.168.1.1"},
      // No metric is metric 0, the lowest; on a tie the first listed wins.
      {"default via 10.0.0.1 dev wlan0 metric 5\ndefault via 10.0.0.2 dev eth1\n", "10.0.0.2"},
      {"default via 10.0.0.3 dev a metric 7\ndefault via 10.0.0.4 dev b metric 7\n", "10.0.0.3"},
      // A default route without a gateway gives none.
      {"default dev ppp0 scope link\n", ""},
      {"default dev wg0 scope link metric 1\ndefault via 10.0.0.9 dev eth0 metric 50\n",
       "10.0.0.9"},
      // Multipath: the first next hop.
      {"default proto static metric 20\n"
       "\tnexthop via 192.168.1.1 dev eth0 weight 1\n"
       "\tnexthop via 192.168.2.1 dev eth1 weight 1\n"
       "default via 172.16.0.1 dev eth2 metric 30\n",
       "192.168.1.1"},
      {"default via inet6 fe80::1 dev eth0 metric 10\n", "fe80::1"},
      {"default via 192.168.1.1 dev eth0 metric 100", "192.168.1.1"},
      {"", ""},
      {"\n\n", ""},
      {"Error: something went wrong\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_routing::gateway_from_output(c.output), c.gateway) << c.output;
  }
}

}  // namespace
}  // namespace tavrisol
