// The routing plans as command lines, checked as tables on any host.
#include <gtest/gtest.h>

#include "routing_plan.hpp"

namespace tavrisol {
namespace {

// Renders a plan as one text line per command, with the words separated by one space, so that the
// tables below read like a shell session. Argument boundaries are lost here: an empty word in the
// middle shows only as a double space, {"a", "", "b"} giving "a  b". Where the boundaries matter,
// compare CommandLine values instead.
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
             "netsh interface ip set dns Tavrisol static 8.8.8.8 validate=no",
             "netsh interface ipv4 set interface Tavrisol metric=1",
             "route add 0.0.0.0 mask 128.0.0.0 10.0.85.1 metric 3",
             "route add 128.0.0.0 mask 128.0.0.0 10.0.85.1 metric 3"}));
  // No server address: no host route. A host name goes to route unchanged; an empty
  // gateway stays one (empty) argument.
  EXPECT_EQ(joined(windows_routing::set_up("", "192.168.0.1")).front(),
            "netsh interface ip set address Tavrisol static 10.0.85.2 255.255.255.0 10.0.85.1");
  // The full plan has six commands; without a server address the host route drops out and five
  // remain.
  EXPECT_EQ(windows_routing::set_up("", "g").size(), 5u);
  // Compared word by word, since joined() would show the empty gateway only as two spaces in a
  // row.
  EXPECT_EQ(windows_routing::set_up("vpn.example.net", "").front(),
            (CommandLine{"route", "add", "vpn.example.net", "mask", "255.255.255.255", "", "metric",
                         "5"}));
}

// Tear-down deletes routes by destination, so it needs the server address but no gateway. The
// adapter's address, DNS and metric are not undone here.
TEST(WindowsRouting, TearDownCommandLines) {
  EXPECT_EQ(joined(windows_routing::tear_down("203.0.113.5")),
            (Lines{"route delete 203.0.113.5", "route delete 0.0.0.0 mask 128.0.0.0",
                   "route delete 128.0.0.0 mask 128.0.0.0"}));
  // Mirrors set-up: no address means no host route was added, so none is deleted.
  EXPECT_EQ(
      joined(windows_routing::tear_down("")),
      (Lines{"route delete 0.0.0.0 mask 128.0.0.0", "route delete 128.0.0.0 mask 128.0.0.0"}));
}

TEST(WindowsRouting, GatewayQueryAndItsOutput) {
  // The sorting by metric is done inside the PowerShell command, which prints a single next hop.
  // That is why the Windows reader below just tidies one value, while the Linux one has to compare
  // metrics itself.
  EXPECT_EQ(windows_routing::gateway_query(),
            (CommandLine{"powershell", "-NoProfile", "-Command",
                         "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | "
                         "Select-Object -First 1).NextHop"}));
  EXPECT_EQ(windows_routing::gateway_from_output("192.168.1.254\r\n"), "192.168.1.254");
  // Output of nothing but white space reads as an empty string, the form that stands for no
  // gateway.
  EXPECT_EQ(windows_routing::gateway_from_output("  \r\n"), "");
  // The text is not checked to be an address: an invalid byte turns into U+FFFD and stays in the
  // result.
  EXPECT_EQ(windows_routing::gateway_from_output("10.0.0.1\xff\r\n"), "10.0.0.1\xEF\xBF\xBD");
  EXPECT_EQ(windows_routing::gateway_from_output("\u300010.0.0.1\u3000\r\n"), "10.0.0.1");
  EXPECT_EQ(kFallbackGateway, "192.168.1.1");
}

TEST(LinuxRouting, SetUpAndTearDownCommandLines) {
  EXPECT_EQ(linux_routing::gateway_query(), (CommandLine{"ip", "-4", "route", "show", "default"}));
  EXPECT_EQ(joined(linux_routing::set_up("203.0.113.5", "192.0.2.1")),
            (Lines{"ip -4 route add 203.0.113.5/32 via 192.0.2.1 metric 5",
                   "ip -4 addr replace 10.0.85.2/24 dev Tavrisol", "ip link set dev Tavrisol up",
                   "ip -4 route add 0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3",
                   "ip -4 route add 128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3"}));
  // Five commands less the host route; tear-down below likewise goes from three to two.
  EXPECT_EQ(linux_routing::set_up("", "192.0.2.1").size(), 4u);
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

namespace tavrisol {
namespace {

// The route listings as each platform's tool prints them, read as (destination, next hop).
TEST(RouteListing, ParsedAsDestinationAndNextHop) {
  using Routes = std::vector<RouteEntry>;
  // Holds the parser as a function pointer, so one table covers both platforms and shows that they
  // yield the same form.
  struct Case {
    const char* name;
    std::vector<RouteEntry> (*parse)(std::string_view);
    std::string output;
    Routes routes;
  };
  const Case cases[] = {
      {"linux: default, host route without /32, prefix, on-link",
       linux_routing::routes_from_output,
       "default via 192.0.2.1 dev eth0 proto dhcp metric 100\n"
       "0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3 linkdown\n"
       "203.0.113.5 via 192.0.2.1 dev eth0 metric 5\n"
       "10.0.85.0/24 dev Tavrisol proto kernel scope link src 10.0.85.2\n",
       {{"0.0.0.0/0", "192.0.2.1"},
        {"0.0.0.0/1", "10.0.85.1"},
        {"203.0.113.5/32", "192.0.2.1"},
        {"10.0.85.0/24", ""}}},
      {"linux: multipath takes its first next hop; other route types are skipped",
       linux_routing::routes_from_output,
       "default proto static metric 10\n"
       "\tnexthop via 192.0.2.7 dev eth0 weight 1\n"
       "\tnexthop via 192.0.2.8 dev eth1 weight 1\n"
       "unreachable 198.51.100.0/24\n"
       "blackhole 198.51.100.9\n"
       "unicast 128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3\n"
       "default via inet6 fe80::1 dev eth0\n",
       {{"0.0.0.0/0", "192.0.2.7"}, {"128.0.0.0/1", "10.0.85.1"}, {"0.0.0.0/0", "fe80::1"}}},
      {"linux: nothing", linux_routing::routes_from_output, "\n  \n", {}},
      {"windows: prefix and next hop, 0.0.0.0 on-link, other lines skipped",
       windows_routing::routes_from_output,
       "0.0.0.0/0 192.168.1.1\r\n"
       "0.0.0.0/1 10.0.85.1\r\n"
       "203.0.113.5/32 192.168.1.1\r\n"
       "10.0.85.0/24 0.0.0.0\r\n"
       "WARNING: something\r\n"
       "lonely/32\r\n",
       {{"0.0.0.0/0", "192.168.1.1"},
        {"0.0.0.0/1", "10.0.85.1"},
        {"203.0.113.5/32", "192.168.1.1"},
        {"10.0.85.0/24", ""}}},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, as the table is checked in one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parse(c.output), c.routes);
  }
}

TEST(RouteListing, MissingRoutesOfASetUp) {
  // One /32 per server address through the old gateway, then the two halves through the tunnel's
  // gateway. missing_routes() reports in this same order.
  const auto expected = expected_routes({"203.0.113.5", "203.0.113.6"}, "192.0.2.1");
  EXPECT_EQ(expected, (std::vector<RouteEntry>{{"203.0.113.5/32", "192.0.2.1"},
                                               {"203.0.113.6/32", "192.0.2.1"},
                                               {"0.0.0.0/1", "10.0.85.1"},
                                               {"128.0.0.0/1", "10.0.85.1"}}));
  // The table holds the host route for .5 and the lower half as expected, the upper half with a
  // foreign gateway, and nothing for .6.
  const auto table = linux_routing::routes_from_output(
      "0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3\n"
      "128.0.0.0/1 via 192.0.2.99 dev eth0 metric 50\n"  // another program's, not ours
      "203.0.113.5 via 192.0.2.1 dev eth0 metric 5\n");
  EXPECT_EQ(
      missing_routes(table, expected),
      (std::vector<std::string>{"203.0.113.6/32 via 192.0.2.1", "128.0.0.0/1 via 10.0.85.1"}));
  // Without addresses just the two halves are expected and the gateway "x" is not used. The lower
  // half is in the table, so one is missing.
  EXPECT_TRUE(missing_routes(table, expected_routes({}, "x")).size() == 1);
}

TEST(RoutingPlansForAddresses, OneHostRoutePerAddressThenTheRest) {
  // Both platforms expose the same set of functions, so the rules for address lists are checked
  // once for each plan.
  for (const RoutingPlans* plans : {&kLinuxRouting, &kWindowsRouting}) {
    EXPECT_EQ(set_up_for(*plans, {"203.0.113.5"}, "192.0.2.1"),
              plans->set_up("203.0.113.5", "192.0.2.1"));
    EXPECT_EQ(tear_down_for(*plans, {"203.0.113.5"}), plans->tear_down("203.0.113.5"));
    // An empty list behaves like an empty address: the plan without a host route.
    EXPECT_EQ(set_up_for(*plans, {}, "192.0.2.1"), plans->set_up("", "192.0.2.1"));
    const auto two = set_up_for(*plans, {"203.0.113.5", "203.0.113.6"}, "192.0.2.1");
    // Each address adds exactly one command: 4 + 2 = 6 on Linux, 5 + 2 = 7 on Windows.
    EXPECT_EQ(two.size(), plans->set_up("", "g").size() + 2);
    // Index 1 is the second host route, so the host routes stand together at the front, ahead of
    // the adapter and half-route commands.
    EXPECT_EQ(two[1], plans->host_route("203.0.113.6", "192.0.2.1"));
  }
  EXPECT_EQ(linux_routing::adapter_query(),
            (CommandLine{"ip", "-o", "link", "show", "dev", "Tavrisol"}));
  EXPECT_EQ(linux_routing::route_query(), (CommandLine{"ip", "-4", "route", "show"}));
}

}  // namespace
}  // namespace tavrisol
