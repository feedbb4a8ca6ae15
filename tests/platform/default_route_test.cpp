// The choice of the default gateway among the machine's default routes.
#include <gtest/gtest.h>

#include "platform/default_route.hpp"

namespace tavrisol::platform {
namespace {

TEST(DefaultGateway, LowestSumOfRouteAndInterfaceMetricWins) {
  struct Case {
    const char* name;
    std::vector<DefaultRoute> routes;
    std::string gateway;
  };
  const Case cases[] = {
      {"no default route", {}, ""},
      {"one", {{"192.168.1.1", 0, 25}}, "192.168.1.1"},
      // Wi-Fi has the lower route metric, the cable the lower interface metric: the sums
      // decide (Wi-Fi 0 + 50, cable 10 + 25).
      {"interface metric counts", {{"192.168.1.1", 0, 50}, {"10.0.0.1", 10, 25}}, "10.0.0.1"},
      {"route metric counts", {{"10.0.0.1", 30, 25}, {"192.168.1.1", 0, 50}}, "192.168.1.1"},
      {"a tie: the first listed", {{"10.0.0.1", 5, 20}, {"10.0.0.2", 20, 5}}, "10.0.0.1"},
      {"on-link routes have no gateway",
       {{"0.0.0.0", 0, 1}, {"", 0, 1}, {"172.16.0.1", 100, 100}},
       "172.16.0.1"},
      {"only on-link", {{"0.0.0.0", 0, 1}}, ""},
      {"metrics near the top do not wrap",
       {{"10.0.0.1", 0xFFFFFFFFul, 2}, {"10.0.0.2", 1, 1}},
       "10.0.0.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_default_gateway(c.routes), c.gateway) << c.name;
  }
}

}  // namespace
}  // namespace tavrisol::platform
