// Full-system mode: the adapter program started and waited for, the server's host routes
// and the split default routes set up and checked; and their removal.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine_readiness.hpp"
#include "routing_plan.hpp"
#include "text.hpp"
#include "tunnel_children.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

namespace fs = std::filesystem;

namespace {

// The engine's two loopback endpoints; the adapter program's only upstream is the first.
const std::string kAdapterDevice = "tun://" + std::string(kAdapterName);
constexpr char kAdapterUpstream[] = "socks5://127.0.0.1:10808";

Expected<platform::CommandOutput, platform::OsError> run_line(platform::CommandRunner& runner,
                                                              const CommandLine& line) {
  return runner.run(line.front(), std::vector<std::string>(line.begin() + 1, line.end()));
}

// Runs each command line to its end, one after another; no outcome is looked at.
void run_plan(platform::CommandRunner& runner, const CommandPlan& plan) {
  for (const auto& line : plan) {
    if (!line.empty()) (void)run_line(runner, line);
  }
}

// Puts a copy of the driver library at `target` when none is there and the library exists.
void place_driver_copy(const fs::path& library, const fs::path& target) {
  if (path_exists(target) || !path_exists(library)) return;
  std::error_code ignored;
  fs::copy_file(library, target, ignored);
}

constexpr char kFallBack[] = " \u2014 falling back to proxy mode";
constexpr char kBlockKept[] = " \u2014 the kill switch keeps traffic blocked";

}  // namespace

void TunnelManager::full_system_refused(const std::string& why, const char* otherwise) {
  progress_line(why + otherwise);
  tunnel_.last_error = why;
}

asio::awaitable<bool> TunnelManager::bring_up_full_system(bool block_held) {
  Connection& tunnel = tunnel_;
  const char* const otherwise = block_held ? kBlockKept : kFallBack;
  if (!path_exists(tun2socks_path)) {
    if (block_held) {
      full_system_refused("tun2socks not found", otherwise);
    } else {
      progress_line("tun2socks not found \u2014 using proxy mode only");
      tunnel.last_error = "tun2socks not found";
    }
    co_return false;
  }
  if (auto rights = platform_->rights->check(); !rights) {
    full_system_refused("Full system VPN unavailable (" + rights.error() + ")", otherwise);
    co_return false;
  }

  // The host routes need addresses: a name is resolved now, before any route goes up, so
  // the engine's own connection never loops into the tunnel. Only IPv4 is routed through
  // the adapter, so only IPv4 addresses need a host route.
  std::vector<std::string> servers;
  // Under the kill switch's block the lookup cannot leave the machine: the addresses found
  // before the block went up (the ones it lets through) serve the same name. Those the
  // connect found before the engine started are the ones the engine was given (and a lookup
  // of its that failed is not made again).
  if (const std::string server = tunnel.server_address.value_or(std::string()); !server.empty()) {
    if ((block_held || tunnel.resolved_by_connect) && server == tunnel.resolved_name) {
      servers = tunnel.resolved_ipv4;
    } else {
      Expected<ServerAddresses, std::string> addresses =
          unexpected(tunnel.connect_lookup_failure.value_or(std::string()));
      if (!tunnel.connect_lookup_failure) {
        addresses = co_await server_lookup(server, timings.server_lookup_limit);
      }
      if (!addresses) {
        full_system_refused("Could not resolve the server " + server + ": " + addresses.error(),
                            otherwise);
        co_return false;
      }
      servers = addresses->ipv4;
      tunnel.resolved_name = server;
      tunnel.resolved_ipv4 = servers;
    }
  }

  if (const auto& driver = platform_->components.driver) {
    const fs::path name(std::u8string(driver->begin(), driver->end()));
    const fs::path adapter_dir =
        tun2socks_path.has_parent_path() ? tun2socks_path.parent_path() : xray_dir;
    place_driver_copy(wintun_path, adapter_dir / name);
    place_driver_copy(wintun_path, xray_dir / name);
  }
  auto adapter = platform_->processes->start(
      tun2socks_path, {"-device", kAdapterDevice, "-proxy", kAdapterUpstream}, {}, xray_dir);
  if (!adapter) {
    full_system_refused("tun2socks failed to start: " + adapter.error().text(), otherwise);
    co_return false;
  }
  progress_line("tun2socks started \u2014 full system VPN");
  tunnel.adapter = std::move(*adapter);
  // Until its device is there or it ends, at most the start wait (the whole wait where the
  // platform cannot look for the device).
  platform::NetworkDevices* devices = platform_->devices.get();
  co_await wait_until_ready(
      [&]() -> asio::awaitable<bool> {
        co_return child_gone(tunnel.adapter) || (devices && devices->present(kAdapterName));
      },
      timings.adapter_start_wait);

  platform::CommandRunner& commands = *platform_->commands;
  const RoutingPlans& routing = routing_plans(platform_->routing);
  std::string why;
  bool routes_added = false;
  {
    auto ended = tunnel.adapter->try_wait();
    if (!ended)
      why = "Failed to check tun2socks: " + ended.error().text();
    else if (*ended)
      why = exit_text("tun2socks", **ended);
  }
  if (why.empty()) {
    auto found = run_line(commands, routing.adapter_query());
    if (!found || found->status.code != 0 || trim_ascii(found->stdout_bytes).empty()) {
      why = "adapter " + std::string(kAdapterName) + " not found";
    }
  }
  if (why.empty()) {
    std::string gateway(kFallbackGateway);
    if (platform_->gateway) {
      if (auto found = platform_->gateway->read()) gateway = std::move(*found);
    } else if (auto output = run_line(commands, routing.gateway_query())) {
      gateway = routing.gateway_from_output(output->stdout_bytes);
    }
    progress_line("Default gateway: " + gateway);
    tunnel.routed_servers = servers;
    routes_added = true;
    if (journal) journal->routes_adding(servers);
    run_plan(commands, set_up_for(routing, servers, gateway));
    auto listing = run_line(commands, routing.route_query());
    const auto missing = missing_routes(
        listing ? routing.routes_from_output(listing->stdout_bytes) : std::vector<RouteEntry>{},
        expected_routes(servers, gateway));
    if (!missing.empty()) {
      why = "routes missing: ";
      for (size_t i = 0; i < missing.size(); ++i) why += (i ? ", " : "") + missing[i];
    }
  }
  if (why.empty()) {
    progress_line("TUN routes configured \u2014 all traffic through VPN");
    co_return true;
  }
  full_system_refused(why, otherwise);
  stop_child(tunnel.adapter);
  if (routes_added) tear_down_full_system_routing();
  co_return false;
}

// The host routes are those the last set-up added; without one, the stored server address
// as it is (a deletion that may find nothing).
void TunnelManager::tear_down_full_system_routing() {
  std::vector<std::string> servers = std::exchange(tunnel_.routed_servers, {});
  if (servers.empty() && tunnel_.server_address && !tunnel_.server_address->empty()) {
    servers.push_back(*tunnel_.server_address);
  }
  run_plan(*platform_->commands, tear_down_for(routing_plans(platform_->routing), servers));
  if (journal) journal->routes_removed();
  progress_line("TUN routes cleaned up");
}

}  // namespace tavrisol
