// Traffic statistics and the latency probe.
#include <optional>
#include <string>

#include "latency_probe.hpp"
#include "stats_reading.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

namespace {
// The statistics probe always goes to the server's HTTPS port.
constexpr std::uint16_t kStatsProbePort = 443;
}  // namespace

asio::awaitable<TrafficStats> TunnelManager::stats() {
  std::optional<std::string> address;
  {
    auto cell = co_await server_address.lock();
    address = *cell;
  }
  // Held across the probe and the reading.
  auto record = co_await current_stats.lock();

  if (address) {
    const ProbeOutcome probe =
        co_await latency_probe(*address, kStatsProbePort, timings.stats_probe_limit);
    // A failed probe keeps the previous latency.
    if (probe.kind == ProbeOutcome::Kind::connected) {
      record->latency_ms = whole_milliseconds(probe.elapsed);
    }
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

asio::awaitable<Expected<std::uint64_t, std::string>> TunnelManager::ping(std::string host,
                                                                          std::uint16_t port) {
  // The caller holds the manager lock: the clock starts now, inside the probe.
  const ProbeOutcome probe = co_await latency_probe(std::move(host), port, timings.ping_limit);
  switch (probe.kind) {
    case ProbeOutcome::Kind::connected: co_return whole_milliseconds(probe.elapsed);
    case ProbeOutcome::Kind::failed: co_return unexpected("Connection failed: " + probe.error);
    case ProbeOutcome::Kind::timed_out: break;
  }
  co_return unexpected(std::string("Timeout"));
}

}  // namespace tavrisol
