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
             "netsh interface ip set dns Tavrisol static 8.8.8.8 validate=no",
             "netsh interface ipv4 set interface Tavrisol metric=1",
             "route add 0.0.0.0 mask 128.0.0.0 10.0.85.1 metric 3",
             "route add 128.0.0.0 mask 128.0.0.0 10.0.85.1 metric 3"}));
  // No server address: no host route. A host name goes to route unchanged; an empty
  // gateway stays one (empty) argument.
  EXPECT_EQ(joined(windows_routing::set_up("", "192.168.0.1")).front(),
            "netsh interface ip set address Tavrisol static 10.0.85.2 255.255.255.0 10.0.85.1");
  EXPECT_EQ(windows_routing::set_up("", "g").size(), 5u);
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
            (CommandLine{"powershell", "-NoProfile", "-Command",
                         "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | "
                         "Select-Object -First 1).NextHop"}));
  EXPECT_EQ(windows_routing::gateway_from_output("192.168.1.254\r\n"), "192.168.1.254");
  EXPECT_EQ(windows_routing::gateway_from_output("  \r\n"), "");
  EXPECT_EQ(windows_routing::gateway_from_output("10.0.0.1\xff\r\n"), "10.0.0.1\xEF\xBF\xBD");
  EXPECT_EQ(windows_routing::gateway_from_output("\u300010.0.0.1\u3000\r\n"), "10.0.0.1");
  EXPECT_EQ(kFallbackGateway, "192.168.1.1");
}

}  // namespace
}  // namespace tavrisol

namespace tavrisol {
namespace {

// The route listing as the route tool prints it, read as (destination, next hop).
TEST(RouteListing, ParsedAsDestinationAndNextHop) {
  using Routes = std::vector<RouteEntry>;
  struct Case {
    const char* name;
    std::vector<RouteEntry> (*parse)(std::string_view);
    std::string output;
    Routes routes;
  };
  const Case cases[] = {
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parse(c.output), c.routes);
  }
}

TEST(RouteListing, MissingRoutesOfASetUp) {
  const auto expected = expected_routes({"203.0.113.5", "203.0.113.6"}, "192.0.2.1");
  EXPECT_EQ(expected, (std::vector<RouteEntry>{{"203.0.113.5/32", "192.0.2.1"},
                                               {"203.0.113.6/32", "192.0.2.1"},
                                               {"0.0.0.0/1", "10.0.85.1"},
                                               {"128.0.0.0/1", "10.0.85.1"}}));
  const auto table = windows_routing::routes_from_output(
      "0.0.0.0/1 10.0.85.1\r\n"
      "128.0.0.0/1 192.0.2.99\r\n"  // another program's, not ours
      "203.0.113.5/32 192.0.2.1\r\n");
  EXPECT_EQ(
      missing_routes(table, expected),
      (std::vector<std::string>{"203.0.113.6/32 via 192.0.2.1", "128.0.0.0/1 via 10.0.85.1"}));
  EXPECT_TRUE(missing_routes(table, expected_routes({}, "x")).size() == 1);
}

TEST(RoutingPlansForAddresses, OneHostRoutePerAddressThenTheRest) {
  const RoutingPlans& plans = kWindowsRouting;
  EXPECT_EQ(set_up_for(plans, {"203.0.113.5"}, "192.0.2.1"),
            plans.set_up("203.0.113.5", "192.0.2.1"));
  EXPECT_EQ(tear_down_for(plans, {"203.0.113.5"}), plans.tear_down("203.0.113.5"));
  EXPECT_EQ(set_up_for(plans, {}, "192.0.2.1"), plans.set_up("", "192.0.2.1"));
  const auto two = set_up_for(plans, {"203.0.113.5", "203.0.113.6"}, "192.0.2.1");
  EXPECT_EQ(two.size(), plans.set_up("", "g").size() + 2);
  EXPECT_EQ(two[1], plans.host_route("203.0.113.6", "192.0.2.1"));
}

}  // namespace
}  // namespace tavrisol
