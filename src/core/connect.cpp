// Connect and disconnect sequences, and the full-system routing they run.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "config_guard.hpp"
#include "engine_readiness.hpp"
#include "routing_plan.hpp"
#include "server_address.hpp"
#include "text.hpp"
#include "tunnel_manager.hpp"
#include "utc_time.hpp"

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

asio::awaitable<std::string> stored_server_address(TunnelManager& manager) {
  auto address = co_await manager.server_address.lock();
  co_return address->value_or(std::string());
}

// How a child that ended by itself ended, after "<label> exited with code: ". A POSIX child
// killed by a signal has no exit code; the signal is named instead.
std::string exit_text(std::string_view label, const platform::ExitStatus& status) {
  std::string text = std::string(label) + " exited with code: ";
  if (status.code) return text + "Some(" + std::to_string(*status.code) + ")";
  return text + "None (killed by signal " + std::to_string(status.signal) + ")";
}

// Puts a copy of the driver library at `target` when none is there and the library exists.
void place_driver_copy(const fs::path& library, const fs::path& target) {
  if (path_exists(target) || !path_exists(library)) return;
  std::error_code ignored;
  fs::copy_file(library, target, ignored);
}

// Removes the host routes and the two halves. The host routes are those the last set-up
// added; without one, the stored server address as it is (a deletion that may find nothing).
asio::awaitable<void> tear_down_full_system_routing(TunnelManager& manager) {
  std::vector<std::string> servers = std::exchange(*co_await manager.routed_servers.lock(), {});
  if (servers.empty()) {
    if (std::string server = co_await stored_server_address(manager); !server.empty()) {
      servers.push_back(std::move(server));
    }
  }
  platform::PlatformServices& system = manager.platform();
  run_plan(*system.commands, tear_down_for(routing_plans(system.routing), servers));
  if (manager.journal) manager.journal->routes_removed();
  progress_line("TUN routes cleaned up");
}

// Puts the firewall rules of the new connection in place: in full-system mode IPv6 cannot
// leave outside the tunnel, and with the kill switch nothing but the tunnel and the
// server can. A firewall that refuses is reported and the connection stays up.
asio::awaitable<void> guard_connection(TunnelManager& manager, bool full_system) {
  std::vector<std::string> servers;
  if (full_system) servers = *co_await manager.routed_servers.lock();
  if (auto refused = manager.leak_guard.connected(full_system, std::move(servers))) {
    progress_line("Firewall rules not set: " + *refused);
  } else if (auto mode = manager.leak_guard.applied()) {
    progress_line(*mode == LeakGuardMode::kill_switch
                      ? "Firewall: kill switch on \u2014 only the tunnel may carry traffic"
                      : "Firewall: IPv6 outside the tunnel blocked");
  }
}

// Ends the child held in `slot`, if any, and empties the slot.
asio::awaitable<void> stop_child(AsyncLocked<std::unique_ptr<platform::Child>>& slot) {
  auto child = co_await slot.lock();
  if (*child) {
    (void)(*child)->terminate_and_wait();
    child->reset();
  }
}

asio::awaitable<bool> holds_child(AsyncLocked<std::unique_ptr<platform::Child>>& slot) {
  co_return *co_await slot.lock() != nullptr;
}

// True when the child in `slot` has ended, or the question fails (the check after the wait
// says which), or there is none.
asio::awaitable<bool> child_gone(AsyncLocked<std::unique_ptr<platform::Child>>& slot) {
  auto child = co_await slot.lock();
  if (!*child) co_return true;
  auto ended = (*child)->try_wait();
  co_return !ended || ended->has_value();
}

asio::awaitable<void> run_task_locked(std::weak_ptr<ManagerLock> weak,
                                      std::function<asio::awaitable<void>(TunnelManager&)> task) {
  auto lock = weak.lock();
  if (!lock) co_return;
  auto manager = co_await lock->lock();
  if (*manager) co_await task(**manager);
}

constexpr char kFallBack[] = " \u2014 falling back to proxy mode";
constexpr char kBlockKept[] = " \u2014 the kill switch keeps traffic blocked";
constexpr char kBlockKeptText[] =
    "Full system VPN could not be brought up; the kill switch keeps traffic blocked until you "
    "disconnect";

}  // namespace

void TunnelSupervision::run_locked(std::function<asio::awaitable<void>(TunnelManager&)> task) {
  std::lock_guard guard(mutex_);
  if (!open_) return;
  asio::co_spawn(executor_, run_task_locked(lock_, std::move(task)), asio::detached);
}

void TunnelSupervision::on_dropped(std::function<void(const std::string& why)> listener) {
  std::lock_guard guard(mutex_);
  dropped_ = std::move(listener);
}

void TunnelSupervision::dropped(const std::string& why) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard guard(mutex_);
    if (!open_) return;
    listener = dropped_;
  }
  if (listener) listener(why);
}

void TunnelSupervision::close() {
  std::lock_guard guard(mutex_);
  open_ = false;
  dropped_ = nullptr;
}

asio::awaitable<Expected<void, std::string>> TunnelManager::connect(std::string config_text,
                                                                    ConnectOptions options) {
  using Result = Expected<void, std::string>;
  if (options.kill_switch) (void)leak_guard.set_kill_switch(*options.kill_switch);

  if (!path_exists(xray_path)) co_return unexpected("XRay not found at " + quoted_path(xray_path));

  // The configuration comes from the account service: its local inbounds are kept on
  // loopback and its log file paths dropped before the engine sees it.
  auto guarded = guard_engine_config(config_text);
  if (!guarded) co_return unexpected(guarded.error());
  for (const std::string& change : guarded->changes) progress_line(change);

  // The engine is also to count the traffic and answer on a loopback API or metrics
  // listener, for the statistics in proxy mode.
  const PreparedEngineConfig prepared = prepare_engine_config(guarded->text, engine_stats_reader);
  if (auto written = platform_->files->write(config_path, prepared.config_text); !written) {
    co_return unexpected("Failed to write config: " + written.error().text());
  }

  ++generation_;
  stop_latency_watch();
  // A tunnel still up (or a failed connect's children): its programs hold the ports and the
  // device, so it goes first, routes and system proxy with it.
  if (co_await holds_child(xray_process) || co_await holds_child(tun2socks_process)) {
    co_await take_down();
  }
  proxy_held_closed = false;
  // Only now: the tunnel taken down above follows its own connect's choice.
  system_proxy_left_alone = !options.system_proxy;

  *co_await current_status.lock() = TunnelStatus::connecting;

  if (auto address = server_address_of(config_text)) {
    *co_await server_address.lock() = std::move(*address);
  }

  // What tells that the engine is up: its local inbounds accept connections. Looked at just
  // before the start, so that a port another program holds does not count.
  EngineEndpoints endpoints;
  if (timings.engine_start_wait.count() > 0) {
    endpoints =
        co_await EngineEndpoints::before_start(local_inbound_endpoints(prepared.config_text));
  }

  auto engine =
      platform_->processes->start(xray_path, {"run", "-c", platform::path_argument(config_path)},
                                  {{"XRAY_LOCATION_ASSET", path_text(xray_dir)}}, std::nullopt);
  if (!engine) {
    *co_await current_status.lock() = TunnelStatus::error;
    co_return unexpected("Failed to start XRay: " + engine.error().text());
  }
  *co_await xray_process.lock() = std::move(*engine);
  *co_await engine_stats.lock() = std::nullopt;

  // Until every local inbound accepts a connection or the engine ends, at most the start
  // wait; an engine still running then counts as started. Without an inbound to try only its
  // end cuts the wait short.
  co_await wait_until_ready(
      [&]() -> asio::awaitable<bool> {
        if (co_await child_gone(xray_process)) co_return true;
        co_return co_await endpoints.all_accepting();
      },
      timings.engine_start_wait);

  {
    auto slot = co_await xray_process.lock();
    if (*slot) {
      auto ended = (*slot)->try_wait();
      if (!ended || *ended) {
        auto status = co_await current_status.lock();
        *status = TunnelStatus::error;
        if (!ended) co_return unexpected("Failed to check XRay: " + ended.error().text());
        co_return unexpected(exit_text("XRay", **ended));
      }
    }
  }

  // With the kill switch's rules in place (a tunnel that dropped, or one still up), only
  // full-system mode may take over: proxy mode would lower the block.
  const bool block_held = leak_guard.applied() == LeakGuardMode::kill_switch;
  const bool full_system = co_await bring_up_full_system(block_held);
  if (!full_system && block_held) {
    leak_guard.tunnel_dropped();
    co_await take_down();
    progress_line("Kill switch: traffic blocked until you disconnect");
    *co_await current_status.lock() = TunnelStatus::error;
    co_return unexpected(std::string(kBlockKeptText));
  }
  if (!full_system) {
    // Proxy mode: a switch that fails is not reported (and none is made when the user's
    // setting is to be left alone). No adapter: the statistics come from the engine.
    if (options.system_proxy) (void)proxy_keeper_->enable();
    *co_await engine_stats.lock() =
        engine_stats_source(prepared, engine_stats_reader, timings.engine_stats_limit);
  }

  co_await guard_connection(*this, full_system);
  co_await watch_children();
  // A wrapper script has replaced itself with the real program by now.
  if (journal) journal->refresh_images();
  *co_await current_status.lock() = TunnelStatus::connected;
  {
    auto stats = co_await current_stats.lock();
    stats->connected_since = utc_timestamp(std::chrono::system_clock::now());
  }
  co_await watch_latency();
  co_return Result{};
}

asio::awaitable<bool> TunnelManager::bring_up_full_system(bool block_held) {
  const char* const otherwise = block_held ? kBlockKept : kFallBack;
  if (!path_exists(tun2socks_path)) {
    progress_line(block_held ? std::string("tun2socks not found") + otherwise
                             : std::string("tun2socks not found \u2014 using proxy mode only"));
    co_return false;
  }
  if (auto rights = platform_->rights->check(); !rights) {
    progress_line("Full system VPN unavailable (" + rights.error() + ")" + otherwise);
    co_return false;
  }

  // The host routes need addresses: a name is resolved now, before any route goes up, so
  // the engine's own connection never loops into the tunnel. Only IPv4 is routed through
  // the adapter, so only IPv4 addresses need a host route.
  std::vector<std::string> servers;
  // Under the kill switch's block the lookup cannot leave the machine: the addresses found
  // before the block went up (the ones it lets through) serve the same name.
  if (const std::string server = co_await stored_server_address(*this); !server.empty()) {
    if (block_held && server == resolved_name_) {
      servers = resolved_ipv4_;
    } else {
      auto addresses = co_await server_lookup(server, timings.server_lookup_limit);
      if (!addresses) {
        progress_line("Could not resolve the server " + server + ": " + addresses.error() +
                      otherwise);
        co_return false;
      }
      servers = addresses->ipv4;
      resolved_name_ = server;
      resolved_ipv4_ = servers;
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
    progress_line("tun2socks failed to start: " + adapter.error().text() + otherwise);
    co_return false;
  }
  progress_line("tun2socks started \u2014 full system VPN");
  *co_await tun2socks_process.lock() = std::move(*adapter);
  // Until its device is there or it ends, at most the start wait (the whole wait where the
  // platform cannot look for the device).
  platform::NetworkDevices* devices = platform_->devices.get();
  co_await wait_until_ready(
      [&]() -> asio::awaitable<bool> {
        if (co_await child_gone(tun2socks_process)) co_return true;
        co_return devices && devices->present(kAdapterName);
      },
      timings.adapter_start_wait);

  platform::CommandRunner& commands = *platform_->commands;
  const RoutingPlans& routing = routing_plans(platform_->routing);
  std::string why;
  bool routes_added = false;
  {
    auto slot = co_await tun2socks_process.lock();
    auto ended = (*slot)->try_wait();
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
    if (auto output = run_line(commands, routing.gateway_query())) {
      gateway = routing.gateway_from_output(output->stdout_bytes);
    }
    progress_line("Default gateway: " + gateway);
    *co_await routed_servers.lock() = servers;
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
  progress_line(why + otherwise);
  co_await stop_child(tun2socks_process);
  if (routes_added) co_await tear_down_full_system_routing(*this);
  co_return false;
}

asio::awaitable<void> TunnelManager::take_down(bool keep_system_proxy) {
  stop_latency_watch();
  co_await stop_child(tun2socks_process);
  co_await tear_down_full_system_routing(*this);
  co_await stop_child(xray_process);
  *co_await engine_stats.lock() = std::nullopt;
  if (!system_proxy_left_alone && !keep_system_proxy) (void)proxy_keeper_->disable();
}

asio::awaitable<void> TunnelManager::watch_children() {
  if (!supervision_) co_return;
  for (auto [slot, which, label] :
       {std::tuple{&xray_process, Watched::engine, "XRay"},
        std::tuple{&tun2socks_process, Watched::adapter, "tun2socks"}}) {
    auto child = co_await slot->lock();
    if (!*child) continue;
    auto watched = (*child)->watch([supervision = std::weak_ptr<TunnelSupervision>(supervision_),
                                    which = which, generation = generation_] {
      if (auto alive = supervision.lock()) {
        alive->run_locked([which, generation](TunnelManager& manager) {
          return manager.child_ended(which, generation);
        });
      }
    });
    if (!watched)
      progress_line(std::string("Cannot watch ") + label + ": " + watched.error().text());
  }
}

asio::awaitable<void> TunnelManager::child_ended(Watched which, std::uint64_t generation) {
  // A report from before the last connect or disconnect, or for a tunnel that is not up
  // (a user's disconnect stops the children itself), changes nothing.
  if (generation != generation_) co_return;
  if (*co_await current_status.lock() != TunnelStatus::connected) co_return;
  const bool engine = which == Watched::engine;
  std::string why;
  {
    auto child = co_await (engine ? xray_process : tun2socks_process).lock();
    if (!*child) co_return;
    auto ended = (*child)->try_wait();
    if (ended && !*ended) co_return;  // still running
    const char* label = engine ? "XRay" : "tun2socks";
    why = ended ? exit_text(label, **ended)
                : std::string("Failed to check ") + label + ": " + ended.error().text();
  }
  co_await tunnel_dropped(std::move(why));
}

asio::awaitable<void> TunnelManager::tunnel_dropped(std::string why) {
  // Everything that must follow a tunnel going down by itself belongs here.
  ++generation_;
  progress_line("Tunnel dropped: " + why);
  // With the kill switch on nothing leaves outside the tunnel until the user disconnects:
  // the firewall keeps its rules (full-system mode), the system proxy keeps pointing at the
  // engine's dead port (proxy mode), so programs that honour it fail closed.
  const bool keep_system_proxy = leak_guard.keep_proxy_when_engine_dies();
  leak_guard.tunnel_dropped();
  co_await take_down(keep_system_proxy);
  proxy_held_closed = keep_system_proxy;
  if (leak_guard.blocking() || keep_system_proxy) {
    progress_line("Kill switch: traffic blocked until you disconnect");
  }
  *co_await current_status.lock() = TunnelStatus::error;
  *co_await current_stats.lock() = TrafficStats{};
  if (supervision_) supervision_->dropped(why);
}

asio::awaitable<void> TunnelManager::disconnect() {
  // The user's disconnect: the kill switch's rules go too.
  if (leak_guard.applied()) progress_line("Firewall rules removed");
  leak_guard.disconnected();
  proxy_held_closed = false;
  ++generation_;
  co_await take_down();
  *co_await current_status.lock() = TunnelStatus::disconnected;
  *co_await current_stats.lock() = TrafficStats{};
  *co_await server_address.lock() = std::nullopt;
  system_proxy_left_alone = false;
}

}  // namespace tavrisol
