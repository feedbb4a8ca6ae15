// The machine's IPv4 default gateway, as the full-system set-up needs it for the host route
// to the server. Windows reads the routing table through the IP Helper (no program is
// started: GatewayReader, platform_services.hpp); the choice among several default routes
// is made here, without an OS header.
#pragma once

#include <string>
#include <vector>

#include "expected.hpp"
#include "os_error.hpp"

namespace tavrisol::platform {

// One IPv4 default route (0.0.0.0/0): its next hop as text and the two metrics that Windows
// adds up to rank it, the route's own and its interface's.
struct DefaultRoute {
  std::string next_hop;
  unsigned long route_metric = 0;
  unsigned long interface_metric = 0;
};

// The next hop of the route with the lowest sum of route and interface metric (the first
// listed wins a tie); routes without a next hop (on-link, "0.0.0.0") are passed over.
// Empty when none has one.
std::string choose_default_gateway(const std::vector<DefaultRoute>& routes);

}  // namespace tavrisol::platform
