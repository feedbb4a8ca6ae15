// Traffic statistics and the background latency probe they read.
#include <optional>
#include <string>

#include "latency_probe.hpp"
#include "stats_reading.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

namespace {
// The latency probe always goes to the server's HTTPS port, whatever port the configuration
// names.
constexpr std::uint16_t kStatsProbePort = 443;
}  // namespace

void TunnelManager::watch_latency(const asio::any_io_executor& executor) {
  stop_latency_watch();
  if (!tunnel_.server_address) return;
  tunnel_.latency_watch = std::make_unique<LatencyWatch>(
      executor, latency_probe, *tunnel_.server_address, kStatsProbePort, timings.stats_probe_limit,
      timings.latency_interval);
}

void TunnelManager::stop_latency_watch() {
  if (tunnel_.latency_watch) tunnel_.latency_watch->stop();
  tunnel_.latency_watch.reset();
}

asio::awaitable<TrafficStats> TunnelManager::stats() {
  TrafficStats& record = tunnel_.stats;
  // The probe's latest result; one that failed, or none yet, keeps the previous latency.
  if (tunnel_.latency_watch) {
    if (auto latency = tunnel_.latency_watch->latest()) record.latency_ms = *latency;
  }

  // Proxy mode and the helper's full-system mode: the engine's own counters, read over its API
  // (blocks this worker for at most the reading's limit). A reading that fails changes nothing.
  if (tunnel_.engine_stats) {
    read_engine_stats(*tunnel_.engine_stats, record);
    co_return record;
  }

  // Where the helper sets up full-system mode there is no adapter to count.
  if (platform_->full_system) co_return record;
  // Blocks this worker while the counting tool runs. A reading that cannot be taken or
  // parsed changes nothing.
  if (auto output = platform_->counters->read()) {
    if (auto reading = parse_adapter_reading(*output)) apply_reading(record, *reading);
  }
  co_return record;
}

}  // namespace tavrisol
