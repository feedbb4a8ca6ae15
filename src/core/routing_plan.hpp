// Full-system routing through the adapter (Windows; on Linux the helper sets up full-system
// mode) as plans: each step is one command line (the tool's bare name, then its arguments),
// run in order by the caller, every outcome ignored. Built here without touching the
// system, so the command lines are checked on any host.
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

// One IPv4 route as a listing shows it: the destination as "address/length" (a host route
// "a.b.c.d/32", the default route "0.0.0.0/0") and its next hop (empty when on-link).
struct RouteEntry {
  std::string destination;
  std::string via;
  bool operator==(const RouteEntry&) const = default;
};

// One platform's routing: the query for the existing default gateway, how its output gives
// the gateway, and the set-up and tear-down plans. An empty server address leaves out the
// host route (set-up) and its deletion (tear-down); set_up(S, G) is host_route(S, G)
// followed by set_up("", G), and tear_down(S) likewise with host_route_removal(S).
// For checking a set-up afterwards: the query that succeeds (exit code 0, some output)
// only while the adapter exists, and the listing of the IPv4 routes with its parser.
struct RoutingPlans {
  CommandLine (*gateway_query)();
  std::string (*gateway_from_output)(std::string_view stdout_bytes);
  CommandPlan (*set_up)(std::string_view server, std::string_view gateway);
  CommandPlan (*tear_down)(std::string_view server);
  CommandLine (*host_route)(std::string_view server, std::string_view gateway);
  CommandLine (*host_route_removal)(std::string_view server);
  CommandLine (*adapter_query)();
  CommandLine (*route_query)();
  std::vector<RouteEntry> (*routes_from_output)(std::string_view stdout_bytes);
};

// The set-up and tear-down with one host route per server address (none for an empty list).
CommandPlan set_up_for(const RoutingPlans& plans, const std::vector<std::string>& servers,
                       std::string_view gateway);
CommandPlan tear_down_for(const RoutingPlans& plans, const std::vector<std::string>& servers);

// The routes a set-up must leave: a host route per server via the gateway, then the two
// halves via the adapter's gateway.
std::vector<RouteEntry> expected_routes(const std::vector<std::string>& servers,
                                        std::string_view gateway);
// Those of `expected` that `table` lacks, each as "<destination> via <next hop>".
std::vector<std::string> missing_routes(const std::vector<RouteEntry>& table,
                                        const std::vector<RouteEntry>& expected);

namespace windows_routing {
// powershell: the next hop of the IPv4 default route with the lowest route metric.
CommandLine gateway_query();
// The output decoded as UTF-8 (invalid sequences replaced) and trimmed, even when empty.
std::string gateway_from_output(std::string_view stdout_bytes);
// route add S mask 255.255.255.255 G metric 5; netsh address; netsh dns; the adapter's
// interface metric 1; the two halves.
CommandPlan set_up(std::string_view server, std::string_view gateway);
// route delete S; route delete of each half.
CommandPlan tear_down(std::string_view server);
CommandLine host_route(std::string_view server, std::string_view gateway);
CommandLine host_route_removal(std::string_view server);
// powershell: the adapter's name when an adapter named Tavrisol exists, nothing otherwise.
CommandLine adapter_query();
// powershell: one line per IPv4 route, "<DestinationPrefix> <NextHop>".
CommandLine route_query();
// Those lines as routes; a next hop of 0.0.0.0 is on-link (empty). Other lines are skipped.
std::vector<RouteEntry> routes_from_output(std::string_view stdout_bytes);
}  // namespace windows_routing

inline constexpr RoutingPlans kWindowsRouting{windows_routing::gateway_query,
                                              windows_routing::gateway_from_output,
                                              windows_routing::set_up,
                                              windows_routing::tear_down,
                                              windows_routing::host_route,
                                              windows_routing::host_route_removal,
                                              windows_routing::adapter_query,
                                              windows_routing::route_query,
                                              windows_routing::routes_from_output};

}  // namespace tavrisol
