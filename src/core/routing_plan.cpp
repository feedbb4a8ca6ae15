#include "routing_plan.hpp"

#include <cstdint>
#include <optional>
#include <sstream>

#include "text.hpp"

namespace tavrisol {

namespace windows_routing {

CommandLine gateway_query() {
  return {"powershell", "-Command",
          "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | "
          "Select-Object -First 1).NextHop"};
}

std::string gateway_from_output(std::string_view stdout_bytes) {
  return std::string(trim_white_space(utf8_lossy(stdout_bytes)));
}

CommandPlan set_up(std::string_view server, std::string_view gateway) {
  const std::string adapter(kAdapterName), via(kAdapterGateway);
  CommandPlan plan;
  if (!server.empty()) {
    plan.push_back({"route", "add", std::string(server), "mask", "255.255.255.255",
                    std::string(gateway), "metric", "5"});
  }
  plan.push_back({"netsh", "interface", "ip", "set", "address", adapter, "static",
                  std::string(kAdapterAddress), "255.255.255.0", via});
  plan.push_back(
      {"netsh", "interface", "ip", "set", "dns", adapter, "static", std::string(kAdapterDns)});
  plan.push_back({"route", "add", "0.0.0.0", "mask", "128.0.0.0", via, "metric", "3"});
  plan.push_back({"route", "add", "128.0.0.0", "mask", "128.0.0.0", via, "metric", "3"});
  return plan;
}

CommandPlan tear_down(std::string_view server) {
  CommandPlan plan;
  if (!server.empty()) plan.push_back({"route", "delete", std::string(server)});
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
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string gateway_from_output(std::string_view stdout_bytes) {
  std::string best;
  std::optional<std::uint64_t> best_metric;
  for (const auto& record : route_records(stdout_bytes)) {
    const auto& w = record.words;
    if (w.empty() || w[0] != "default") continue;
    std::string gateway;
    std::uint64_t metric = 0;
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

CommandPlan set_up(std::string_view server, std::string_view gateway) {
  const std::string adapter(kAdapterName), via(kAdapterGateway);
  CommandPlan plan;
  if (!server.empty()) {
    plan.push_back({"ip", "-4", "route", "add", std::string(server) + "/32", "via",
                    std::string(gateway), "metric", "5"});
  }
  plan.push_back(
      {"ip", "-4", "addr", "replace", std::string(kAdapterAddress) + "/24", "dev", adapter});
  plan.push_back({"ip", "link", "set", "dev", adapter, "up"});
  plan.push_back({"resolvectl", "dns", adapter, std::string(kAdapterDns)});
  plan.push_back(
      {"ip", "-4", "route", "add", "0.0.0.0/1", "via", via, "dev", adapter, "metric", "3"});
  plan.push_back(
      {"ip", "-4", "route", "add", "128.0.0.0/1", "via", via, "dev", adapter, "metric", "3"});
  return plan;
}

CommandPlan tear_down(std::string_view server) {
  const std::string adapter(kAdapterName), via(kAdapterGateway);
  CommandPlan plan;
  if (!server.empty()) {
    plan.push_back({"ip", "-4", "route", "del", std::string(server) + "/32", "metric", "5"});
  }
  plan.push_back(
      {"ip", "-4", "route", "del", "0.0.0.0/1", "via", via, "dev", adapter, "metric", "3"});
  plan.push_back(
      {"ip", "-4", "route", "del", "128.0.0.0/1", "via", via, "dev", adapter, "metric", "3"});
  return plan;
}

}  // namespace linux_routing

const RoutingPlans& routing_plans(platform::RoutingFamily family) {
  return family == platform::RoutingFamily::windows_route ? kWindowsRouting : kLinuxRouting;
}

}  // namespace tavrisol
