// Full-system routing as plans: each step is one command line (the tool's bare name, then
// its arguments), run in order by the caller, every outcome ignored. Built here without
// touching the system, for both platforms, so the Windows command lines are checked on any
// host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/components.hpp"

namespace tavrisol {

using CommandLine = std::vector<std::string>;  // program name first, then its arguments
using CommandPlan = std::vector<CommandLine>;

// The adapter that the adapter program creates (platform::kAdapterName), and the values
// given to it.
using platform::kAdapterName;
inline constexpr std::string_view kAdapterAddress = "10.0.85.2";
inline constexpr std::string_view kAdapterGateway = "10.0.85.1";
inline constexpr std::string_view kAdapterDns = "8.8.8.8";
// The gateway used when the gateway query cannot be run at all.
inline constexpr std::string_view kFallbackGateway = "192.168.1.1";

// One platform's routing: the query for the existing default gateway, how its output gives
// the gateway, and the set-up and tear-down plans. An empty server address leaves out the
// host route (set-up) and its deletion (tear-down).
struct RoutingPlans {
  CommandLine (*gateway_query)();
  std::string (*gateway_from_output)(std::string_view stdout_bytes);
  CommandPlan (*set_up)(std::string_view server, std::string_view gateway);
  CommandPlan (*tear_down)(std::string_view server);
};

namespace windows_routing {
// powershell: the next hop of the IPv4 default route with the lowest route metric.
CommandLine gateway_query();
// The output decoded as UTF-8 (invalid sequences replaced) and trimmed, even when empty.
std::string gateway_from_output(std::string_view stdout_bytes);
// route add S mask 255.255.255.255 G metric 5; netsh address; netsh dns; the two halves.
CommandPlan set_up(std::string_view server, std::string_view gateway);
// route delete S; route delete of each half.
CommandPlan tear_down(std::string_view server);
}  // namespace windows_routing

namespace linux_routing {
// ip -4 route show default
CommandLine gateway_query();
// The "via" address of the default route with the lowest metric (an absent metric is 0;
// the first listed wins a tie; a multipath route gives its first next hop); empty when no
// default route has a gateway.
std::string gateway_from_output(std::string_view stdout_bytes);
// The /32 host route via the old gateway, the adapter's address, link up, its DNS server,
// and the two halves via the adapter's gateway.
CommandPlan set_up(std::string_view server, std::string_view gateway);
// The host route and both halves deleted, each matched by its metric (and the halves by
// their next hop and device), so routes that others added to the same prefixes stay.
CommandPlan tear_down(std::string_view server);
}  // namespace linux_routing

inline constexpr RoutingPlans kWindowsRouting{windows_routing::gateway_query,
                                              windows_routing::gateway_from_output,
                                              windows_routing::set_up, windows_routing::tear_down};
inline constexpr RoutingPlans kLinuxRouting{linux_routing::gateway_query,
                                            linux_routing::gateway_from_output,
                                            linux_routing::set_up, linux_routing::tear_down};

// The plans of a routing family.
const RoutingPlans& routing_plans(platform::RoutingFamily family);

}  // namespace tavrisol
