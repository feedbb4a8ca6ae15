// Traffic statistics and the background latency probe they read.
#include <optional>
#include <string>

#include <asio/this_coro.hpp>

#include "latency_probe.hpp"
#include "stats_reading.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

namespace {
// The latency probe always goes to the server's HTTPS port, whatever port the configuration
// names.
constexpr std::uint16_t kStatsProbePort = 443;
}  // namespace

asio::awaitable<void> TunnelManager::watch_latency() {
  stop_latency_watch();
  std::optional<std::string> address = *co_await server_address.lock();
  if (!address) co_return;
  latency_watch_ = std::make_unique<LatencyWatch>(
      co_await asio::this_coro::executor, latency_probe, std::move(*address), kStatsProbePort,
      timings.stats_probe_limit, timings.latency_interval);
}

void TunnelManager::stop_latency_watch() {
  if (latency_watch_) latency_watch_->stop();
  latency_watch_.reset();
}

asio::awaitable<TrafficStats> TunnelManager::stats() {
  auto record = co_await current_stats.lock();
  // The probe's latest result; one that failed, or none yet, keeps the previous latency.
  if (latency_watch_) {
    if (auto latency = latency_watch_->latest()) record->latency_ms = *latency;
  }

  // Proxy mode: the engine's own counters, read over its API (blocks this worker for at
  // most the reading's limit). A reading that fails changes nothing.
  {
    auto source = co_await engine_stats.lock();
    if (*source) {
      read_engine_stats(**source, *record);
      co_return *record;
    }
  }

  // Blocks this worker while the counting tool runs. A reading that cannot be taken or
  // parsed changes nothing.
  if (auto output = platform_->counters->read()) {
    if (auto reading = parse_adapter_reading(*output)) apply_reading(*record, *reading);
  }
  co_return *record;
}

}  // namespace tavrisol
