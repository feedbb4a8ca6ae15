// Connect and disconnect sequences, and the full-system routing they run.
#include <chrono>
#include <string>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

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

// The exit of an engine that ended by itself, after the fixed prefix. A POSIX child killed
// by a signal has no exit code; the signal is named instead.
std::string engine_exit_text(const platform::ExitStatus& status) {
  std::string text = "XRay exited with code: ";
  if (status.code) return text + "Some(" + std::to_string(*status.code) + ")";
  return text + "None (killed by signal " + std::to_string(status.signal) + ")";
}

// Puts a copy of the driver library at `target` when none is there and the library exists.
void place_driver_copy(const fs::path& library, const fs::path& target) {
  if (path_exists(target) || !path_exists(library)) return;
  std::error_code ignored;
  fs::copy_file(library, target, ignored);
}

// Points the routing table at the adapter, keeping the server behind the old gateway.
asio::awaitable<void> set_up_full_system_routing(TunnelManager& manager) {
  const std::string server = co_await stored_server_address(manager);
  platform::PlatformServices& system = manager.platform();
  const RoutingPlans& routing = routing_plans(system.routing);
  std::string gateway(kFallbackGateway);
  if (auto output = run_line(*system.commands, routing.gateway_query())) {
    gateway = routing.gateway_from_output(output->stdout_bytes);
  }
  progress_line("Default gateway: " + gateway);
  run_plan(*system.commands, routing.set_up(server, gateway));
  progress_line("TUN routes configured \u2014 all traffic through VPN");
}

asio::awaitable<void> tear_down_full_system_routing(TunnelManager& manager) {
  const std::string server = co_await stored_server_address(manager);
  platform::PlatformServices& system = manager.platform();
  run_plan(*system.commands, routing_plans(system.routing).tear_down(server));
  progress_line("TUN routes cleaned up");
}

// Ends the child held in `slot`, if any, and empties the slot.
asio::awaitable<void> stop_child(AsyncLocked<std::unique_ptr<platform::Child>>& slot) {
  auto child = co_await slot.lock();
  if (*child) {
    (void)(*child)->terminate_and_wait();
    child->reset();
  }
}

}  // namespace

asio::awaitable<Expected<void, std::string>> TunnelManager::connect(std::string config_text) {
  using Result = Expected<void, std::string>;

  if (!path_exists(xray_path)) co_return unexpected("XRay not found at " + quoted_path(xray_path));

  // The engine is also to count the traffic and answer on a loopback API, for the
  // statistics in proxy mode.
  const PreparedEngineConfig prepared =
      prepare_engine_config(config_text, static_cast<bool>(engine_stats_reader));
  if (auto written = platform_->files->write(config_path, prepared.config_text); !written) {
    co_return unexpected("Failed to write config: " + written.error().text());
  }

  *co_await current_status.lock() = TunnelStatus::connecting;

  if (auto address = server_address_of(config_text)) {
    *co_await server_address.lock() = std::move(*address);
  }

  auto engine =
      platform_->processes->start(xray_path, {"run", "-c", platform::path_argument(config_path)},
                                  {{"XRAY_LOCATION_ASSET", path_text(xray_dir)}}, std::nullopt);
  if (!engine) {
    *co_await current_status.lock() = TunnelStatus::error;
    co_return unexpected("Failed to start XRay: " + engine.error().text());
  }
  // Replacing an earlier engine ends it, and its counters with it.
  *co_await xray_process.lock() = std::move(*engine);
  *co_await engine_stats.lock() = std::nullopt;

  co_await pause(timings.engine_start_wait);

  {
    auto slot = co_await xray_process.lock();
    if (*slot) {
      auto ended = (*slot)->try_wait();
      if (!ended || *ended) {
        auto status = co_await current_status.lock();
        *status = TunnelStatus::error;
        if (!ended) co_return unexpected("Failed to check XRay: " + ended.error().text());
        co_return unexpected(engine_exit_text(**ended));
      }
    }
  }

  bool full_system = false;
  if (!path_exists(tun2socks_path)) {
    progress_line("tun2socks not found \u2014 using proxy mode only");
  } else {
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
      progress_line("tun2socks failed to start: " + adapter.error().text() +
                    " \u2014 falling back to proxy mode");
    } else {
      progress_line("tun2socks started \u2014 full system VPN");
      *co_await tun2socks_process.lock() = std::move(*adapter);
      co_await pause(timings.adapter_start_wait);
      co_await set_up_full_system_routing(*this);
      full_system = true;
    }
  }
  if (!full_system) {
    // Proxy mode: a switch that fails is not reported. No adapter: the statistics come
    // from the engine.
    (void)platform_->proxy->enable();
    *co_await engine_stats.lock() =
        engine_stats_source(prepared, engine_stats_reader, timings.engine_stats_limit);
  }

  *co_await current_status.lock() = TunnelStatus::connected;
  {
    auto stats = co_await current_stats.lock();
    stats->connected_since = utc_timestamp(std::chrono::system_clock::now());
  }
  co_return Result{};
}

asio::awaitable<void> TunnelManager::disconnect() {
  co_await stop_child(tun2socks_process);
  co_await tear_down_full_system_routing(*this);
  co_await stop_child(xray_process);
  *co_await engine_stats.lock() = std::nullopt;
  (void)platform_->proxy->disable();
  *co_await current_status.lock() = TunnelStatus::disconnected;
  *co_await current_stats.lock() = TrafficStats{};
  *co_await server_address.lock() = std::nullopt;
}

}  // namespace tavrisol
