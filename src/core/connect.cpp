// The connect: the configuration checked and written, the engine started and waited for,
// then full-system mode or proxy mode, the firewall rules, the watch on the children and
// the latency probe.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "config_guard.hpp"
#include "engine_readiness.hpp"
#include "server_address.hpp"
#include "text.hpp"
#include "tunnel_children.hpp"
#include "tunnel_manager.hpp"
#include "utc_time.hpp"

namespace tavrisol {

namespace {

constexpr char kBlockKeptText[] =
    "Full system VPN could not be brought up; the kill switch keeps traffic blocked until you "
    "disconnect";

}  // namespace

asio::awaitable<Expected<void, std::string>> TunnelManager::connect(std::string config_text,
                                                                    ConnectOptions options) {
  tunnel_.last_error.reset();
  auto result = co_await connect_steps(std::move(config_text), options);
  if (!result) tunnel_.last_error = result.error();
  co_return result;
}

asio::awaitable<Expected<void, std::string>> TunnelManager::connect_steps(std::string config_text,
                                                                          ConnectOptions options) {
  using Result = Expected<void, std::string>;
  Connection& tunnel = tunnel_;
  if (options.kill_switch) (void)tunnel.guard.set_kill_switch(*options.kill_switch);

  if (!path_exists(xray_path)) co_return unexpected(engine_missing_text(engine_searched));

  // The configuration comes from the account service. It is parsed once; everything below
  // reads or rewrites that one value, and the text the engine is given is written from it.
  auto parsed = parse_engine_config(config_text);
  if (!parsed) co_return unexpected(parsed.error());
  EngineConfig& config = parsed->document;
  // Its local inbounds are kept on loopback and its log file paths dropped before the
  // engine sees it.
  auto changes = guard_engine_document(config, parsed->facts);
  if (!changes) co_return unexpected(changes.error());
  for (const std::string& change : *changes) progress_line(change);
  std::optional<std::string> address = server_address_in(config);
  // The user's choices for this connect, and the server's address for full-system mode.
  const ConnectConfigChoices choices = co_await connect_config_choices(address, options);
  const auto additions = apply_connect_choices(config, choices);
  for (const std::string& change : additions) progress_line(change);
  // Where the helper sets up full-system mode it runs the engine, with the configuration as
  // guarded and chosen here; it adds its own inbound and counting.
  const std::string helper_text =
      platform_->full_system
          ? engine_config_text(config, config_text, !changes->empty() || !additions.empty())
          : std::string();

  // The engine is also to count the traffic and answer on a loopback API or metrics
  // listener, for the statistics in proxy mode.
  const PreparedEngineConfig prepared = prepare_engine_config(config, engine_stats_reader);
  const std::string engine_text = engine_config_text(
      config, config_text, !changes->empty() || !additions.empty() || prepared.api_port != 0);
  if (auto written = platform_->files->write(config_path, engine_text); !written) {
    co_return unexpected("Failed to write config: " + written.error().text());
  }

  ++tunnel.generation;
  stop_latency_watch();
  tunnel.helper_watch.reset();
  // A tunnel still up (or a failed connect's children): its programs hold the ports and the
  // device, so it goes first, routes and system proxy with it.
  if (tunnel.engine || tunnel.adapter) take_down();
  tunnel.proxy_held_closed = false;
  // Only now: the tunnel taken down above follows its own connect's choice.
  tunnel.system_proxy_left_alone = !options.system_proxy;

  tunnel.status = TunnelStatus::connecting;
  if (address) tunnel.server_address = std::move(*address);

  // With the kill switch's rules in place (a tunnel that dropped, or one still up), only
  // full-system mode may take over: proxy mode would lower the block.
  const bool helper_block_held = tunnel.helper_block;
  if (platform_->full_system) {
    if (co_await connect_through_helper(helper_text, helper_block_held)) {
      connected(TunnelMode::full_system);
      watch_latency(co_await asio::this_coro::executor);
      co_return Result{};
    }
    if (helper_block_held) {
      progress_line("Kill switch: traffic blocked until you disconnect");
      tunnel.status = TunnelStatus::error;
      co_return unexpected(std::string(kBlockKeptText));
    }
  }

  // What tells that the engine is up: its local inbounds accept connections. Looked at just
  // before the start, so that a port another program holds does not count.
  EngineEndpoints endpoints;
  if (timings.engine_start_wait.count() > 0) {
    endpoints = co_await EngineEndpoints::before_start(local_inbound_endpoints(config));
  }

  auto engine = platform_->processes->start(
      xray_path, {"run", "-c", platform::path_argument(config_path)},
      {{"XRAY_LOCATION_ASSET", path_text(engine_data_dir)}}, std::nullopt);
  if (!engine) {
    tunnel.status = TunnelStatus::error;
    co_return unexpected("Failed to start XRay: " + engine.error().text());
  }
  tunnel.engine = std::move(*engine);
  tunnel.engine_stats = std::nullopt;

  // Until every local inbound accepts a connection or the engine ends, at most the start
  // wait; an engine still running then counts as started. Without an inbound to try only its
  // end cuts the wait short.
  co_await wait_until_ready(
      [&]() -> asio::awaitable<bool> {
        if (child_gone(tunnel.engine)) co_return true;
        co_return co_await endpoints.all_accepting();
      },
      timings.engine_start_wait);

  if (tunnel.engine) {
    auto ended = tunnel.engine->try_wait();
    if (!ended || *ended) {
      tunnel.status = TunnelStatus::error;
      if (!ended) co_return unexpected("Failed to check XRay: " + ended.error().text());
      co_return unexpected(exit_text("XRay", **ended));
    }
  }

  const bool block_held = tunnel.guard.applied() == LeakGuardMode::kill_switch;
  // The adapter program and the routes, where no helper sets up full-system mode.
  const bool full_system = !platform_->full_system && co_await bring_up_full_system(block_held);
  if (!full_system && block_held) {
    tunnel.guard.tunnel_dropped();
    take_down();
    progress_line("Kill switch: traffic blocked until you disconnect");
    tunnel.status = TunnelStatus::error;
    co_return unexpected(std::string(kBlockKeptText));
  }
  if (!full_system) {
    // Proxy mode: a switch that fails is not reported (and none is made when the user's
    // setting is to be left alone). No adapter: the statistics come from the engine.
    if (options.system_proxy) (void)proxy_keeper_->enable();
    tunnel.engine_stats =
        engine_stats_source(prepared, engine_stats_reader, timings.engine_stats_limit);
  }

  guard_connection(full_system);
  watch_children();
  // A wrapper script has replaced itself with the real program by now.
  if (journal) journal->refresh_images();
  connected(full_system ? TunnelMode::full_system : TunnelMode::proxy);
  watch_latency(co_await asio::this_coro::executor);
  co_return Result{};
}

void TunnelManager::connected(TunnelMode mode) {
  tunnel_.mode = mode;
  tunnel_.status = TunnelStatus::connected;
  tunnel_.stats.connected_since = utc_timestamp(std::chrono::system_clock::now());
}

// In full-system mode IPv6 cannot leave outside the tunnel, and with the kill switch
// nothing but the tunnel and the server can. A firewall that refuses is reported and the
// connection stays up.
void TunnelManager::guard_connection(bool full_system) {
  std::vector<std::string> servers;
  if (full_system) servers = tunnel_.routed_servers;
  if (auto refused = tunnel_.guard.connected(full_system, std::move(servers))) {
    progress_line("Firewall rules not set: " + *refused);
  } else if (auto mode = tunnel_.guard.applied()) {
    progress_line(*mode == LeakGuardMode::kill_switch
                      ? "Firewall: kill switch on \u2014 only the tunnel may carry traffic"
                      : "Firewall: IPv6 outside the tunnel blocked");
  }
}

}  // namespace tavrisol
