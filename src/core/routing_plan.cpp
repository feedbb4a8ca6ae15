#include "routing_plan.hpp"

#include <algorithm>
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
    if (std::find(table.begin(), table.end(), route) == table.end()) {
      missing.push_back(route.destination + " via " + route.via);
    }
  }
  return missing;
}

}  // namespace tavrisol
