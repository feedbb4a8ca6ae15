/*
 * Builds the routing commands of both platforms as argument lists and turns the text their query
 * tools print back into values; no command is run here. The two namespaces offer matching
 * functions of the kind a RoutingPlans table points to, and set_up_for and tear_down_for work
 * through such a table. They add one host-route command per server, then call set_up or tear_down
 * with an empty server so that no further host route is made. expected_routes and missing_routes
 * compare routes as text, so the parsers must write a route in the same form as expected_routes.
 */
#include "routing_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>

#include "text.hpp"

namespace tavrisol {

namespace windows_routing {

CommandLine gateway_query() {
  return {"powershell", "-NoProfile", "-Command",
          "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | "
          "Select-Object -First 1).NextHop"};
}

std::string gateway_from_output(std::string_view stdout_bytes) {
  // trim_white_space returns a view into the temporary decoded string, so the copy must be made
  // within this same expression.
  return std::string(trim_white_space(utf8_lossy(stdout_bytes)));
}

CommandLine host_route(std::string_view server, std::string_view gateway) {
  return {"route",  "add", std::string(server), "mask", "255.255.255.255", std::string(gateway),
          "metric", "5"};
}

CommandLine host_route_removal(std::string_view server) {
  return {"route", "delete", std::string(server)};
}

CommandLine adapter_query() {
  return {"powershell", "-NoProfile", "-Command",
          "(Get-NetAdapter -Name '" + std::string(kAdapterName) +
              "' -ErrorAction SilentlyContinue).Name"};
}

CommandLine route_query() {
  return {"powershell", "-NoProfile", "-Command",
          "Get-NetRoute -AddressFamily IPv4 | ForEach-Object { $_.DestinationPrefix + ' ' + "
          "$_.NextHop }"};
}

std::vector<RouteEntry> routes_from_output(std::string_view stdout_bytes) {
  std::vector<RouteEntry> routes;
  std::istringstream lines{std::string(stdout_bytes)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string destination, next_hop;
    if (!(words >> destination >> next_hop)) continue;
    if (destination.find('/') == std::string::npos) continue;
    if (next_hop == "0.0.0.0") next_hop.clear();
    routes.push_back({destination, next_hop});
  }
  return routes;
}

CommandPlan set_up(std::string_view server, std::string_view gateway) {
  const std::string adapter(kAdapterName), via(kAdapterGateway);
  CommandPlan plan;
  // The host route comes before the two halves: once they send traffic to the adapter, the way to
  // the server itself must already lead through the old gateway.
  if (!server.empty()) plan.push_back(host_route(server, gateway));
  plan.push_back({"netsh", "interface", "ip", "set", "address", adapter, "static",
                  std::string(kAdapterAddress), "255.255.255.0", via});
  plan.push_back({"netsh", "interface", "ip", "set", "dns", adapter, "static",
                  std::string(kAdapterDns), "validate=no"});
  // The lowest metric makes the adapter's DNS server the one the system asks first.
  plan.push_back({"netsh", "interface", "ipv4", "set", "interface", adapter, "metric=1"});
  plan.push_back({"route", "add", "0.0.0.0", "mask", "128.0.0.0", via, "metric", "3"});
  plan.push_back({"route", "add", "128.0.0.0", "mask", "128.0.0.0", via, "metric", "3"});
  return plan;
}

CommandPlan tear_down(std::string_view server) {
  CommandPlan plan;
  if (!server.empty()) plan.push_back(host_route_removal(server));
  plan.push_back({"route", "delete", "0.0.0.0", "mask", "128.0.0.0"});
  plan.push_back({"route", "delete", "128.0.0.0", "mask", "128.0.0.0"});
  return plan;
}

}  // namespace windows_routing

namespace linux_routing {

CommandLine gateway_query() { return {"ip", "-4", "route", "show", "default"}; }

namespace {

// One route as `ip route show` prints it: its first line and any indented "nexthop" lines.
struct RouteRecord {
  std::vector<std::string> words;
};

std::vector<RouteRecord> route_records(std::string_view output) {
  std::vector<RouteRecord> records;
  std::istringstream lines{std::string(output)};
  std::string line;
  while (std::getline(lines, line)) {
    if (trim_ascii(line).empty()) continue;
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (!continuation || records.empty()) records.emplace_back();
    std::istringstream words(line);
    for (std::string word; words >> word;) records.back().words.push_back(word);
  }
  return records;
}

std::optional<std::uint64_t> decimal(const std::string& text) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// Picks the default route with the lowest metric among those that name a gateway. A route without
// a metric counts as 0, so it beats one with "metric 100"; on a tie the earlier route stays. The
// result is empty when no default route names a gateway.
std::string gateway_from_output(std::string_view stdout_bytes) {
  std::string best;
  std::optional<std::uint64_t> best_metric;
  for (const auto& record : route_records(stdout_bytes)) {
    const auto& w = record.words;
    if (w.empty() || w[0] != "default") continue;
    std::string gateway;
    std::uint64_t metric = 0;
    // Stopping one word short of the end guarantees that a keyword found here has a value after
    // it.
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "via" && gateway.empty()) {
        size_t at = i + 1;
        // "via inet6 fe80::1": a next hop of another family names it first.
        if ((w[at] == "inet" || w[at] == "inet6") && at + 1 < w.size()) ++at;
        gateway = w[at];
      } else if (w[i] == "metric") {
        if (auto value = decimal(w[i + 1])) metric = *value;
      }
    }
    if (gateway.empty()) continue;
    if (!best_metric || metric < *best_metric) {
      best = gateway;
      best_metric = metric;
    }
  }
  return best;
}

CommandLine host_route(std::string_view server, std::string_view gateway) {
  return {"ip",     "-4", "route", "add", std::string(server) + "/32", "via", std::string(gateway),
          "metric", "5"};
}

CommandLine host_route_removal(std::string_view server) {
  // The metric matches the one host_route sets, so a route to the same server with another metric
  // is left alone.
  return {"ip", "-4", "route", "del", std::string(server) + "/32", "metric", "5"};
}

CommandLine adapter_query() {
  return {"ip", "-o", "link", "show", "dev", std::string(kAdapterName)};
}

CommandLine route_query() { return {"ip", "-4", "route", "show"}; }

std::vector<RouteEntry> routes_from_output(std::string_view stdout_bytes) {
  static const char* const kOtherTypes[] = {"unreachable", "blackhole", "prohibit",
                                            "throw",       "local",     "broadcast",
                                            "multicast",   "nat",       "anycast"};
  std::vector<RouteEntry> routes;
  for (const auto& record : route_records(stdout_bytes)) {
    // A copy, because the optional leading type word is erased to bring the destination to the
    // front.
    auto w = record.words;
    if (!w.empty() && w[0] == "unicast") w.erase(w.begin());
    if (w.empty() ||
        std::find(std::begin(kOtherTypes), std::end(kOtherTypes), w[0]) != std::end(kOtherTypes)) {
      continue;
    }
    RouteEntry route;
    route.destination = w[0] == "default" ? "0.0.0.0/0" : w[0];
    // ip prints a host route without its length; with "/32" added it can equal the entry
    // expected_routes builds.
    if (route.destination.find('/') == std::string::npos) route.destination += "/32";
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] != "via") continue;
      size_t at = i + 1;
      if ((w[at] == "inet" || w[at] == "inet6") && at + 1 < w.size()) ++at;
      route.via = w[at];
      // With several next hops the first one stands for the route.
      break;
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

CommandPlan set_up(std::string_view server, std::string_view gateway) {
  const std::string adapter(kAdapterName), via(kAdapterGateway);
  CommandPlan plan;
  if (!server.empty()) plan.push_back(host_route(server, gateway));
  plan.push_back(
      {"ip", "-4", "addr", "replace", std::string(kAdapterAddress) + "/24", "dev", adapter});
  plan.push_back({"ip", "link", "set", "dev", adapter, "up"});
  plan.push_back(
      {"ip", "-4", "route", "add", "0.0.0.0/1", "via", via, "dev", adapter, "metric", "3"});
  plan.push_back(
      {"ip", "-4", "route", "add", "128.0.0.0/1", "via", via, "dev", adapter, "metric", "3"});
  return plan;
}

CommandPlan tear_down(std::string_view server) {
  const std::string adapter(kAdapterName), via(kAdapterGateway);
  CommandPlan plan;
  if (!server.empty()) plan.push_back(host_route_removal(server));
  plan.push_back(
      {"ip", "-4", "route", "del", "0.0.0.0/1", "via", via, "dev", adapter, "metric", "3"});
  plan.push_back(
      {"ip", "-4", "route", "del", "128.0.0.0/1", "via", via, "dev", adapter, "metric", "3"});
  return plan;
}

}  // namespace linux_routing

CommandPlan set_up_for(const RoutingPlans& plans, const std::vector<std::string>& servers,
                       std::string_view gateway) {
  CommandPlan plan;
  for (const auto& server : servers) plan.push_back(plans.host_route(server, gateway));
  for (auto& line : plans.set_up("", gateway)) plan.push_back(std::move(line));
  return plan;
}

CommandPlan tear_down_for(const RoutingPlans& plans, const std::vector<std::string>& servers) {
  CommandPlan plan;
  for (const auto& server : servers) plan.push_back(plans.host_route_removal(server));
  for (auto& line : plans.tear_down("")) plan.push_back(std::move(line));
  return plan;
}

std::vector<RouteEntry> expected_routes(const std::vector<std::string>& servers,
                                        std::string_view gateway) {
  std::vector<RouteEntry> routes;
  for (const auto& server : servers) routes.push_back({server + "/32", std::string(gateway)});
  routes.push_back({"0.0.0.0/1", std::string(kAdapterGateway)});
  routes.push_back({"128.0.0.0/1", std::string(kAdapterGateway)});
  return routes;
}

std::vector<std::string> missing_routes(const std::vector<RouteEntry>& table,
                                        const std::vector<RouteEntry>& expected) {
  std::vector<std::string> missing;
  for (const auto& route : expected) {
    // Equality covers destination and next hop as exact text; metrics are not part of an entry and
    // are not compared.
    if (std::find(table.begin(), table.end(), route) == table.end()) {
      missing.push_back(route.destination + " via " + route.via);
    }
  }
  return missing;
}

const RoutingPlans& routing_plans(platform::RoutingFamily family) {
  return family == platform::RoutingFamily::windows_route ? kWindowsRouting : kLinuxRouting;
}

}  // namespace tavrisol
