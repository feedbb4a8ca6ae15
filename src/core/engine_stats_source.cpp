/*
 * Finds a free loopback port, writes the counting additions for it into the configuration and
 * later reads the engine's counters through that port. prepare_engine_config must run before the
 * engine is given the configuration; its port and tags then go to engine_stats_source. Use the
 * same factory for both, since its `api` decides which interface is added and its reader has to
 * speak that one.
 */
#include "engine_stats_source.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "engine_stats_config.hpp"

namespace tavrisol {

namespace {

// A port the system hands out for 127.0.0.1 now. It is free again when this returns; the
// engine binds it a moment later.
std::optional<std::uint16_t> free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code error;
  acceptor.open(asio::ip::tcp::v4(), error);
  // Port 0 lets the system choose; local_endpoint then tells which port it was.
  if (!error) acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, error);
  if (error) return std::nullopt;
  return acceptor.local_endpoint().port();
}

}  // namespace

EngineStatsReaderFactory default_engine_stats_reader_factory() {
  if (engine_stats::reader_available()) {
    return {&engine_stats::make_reader, engine_stats::EngineApi::grpc};
  }
  return {&engine_stats::make_metrics_reader, engine_stats::EngineApi::metrics};
}

PreparedEngineConfig prepare_engine_config(EngineConfig& config,
                                           const EngineStatsReaderFactory& reader) {
  PreparedEngineConfig prepared;
  if (!reader) return prepared;
  // A handful of tries: a port the configuration itself asks for is taken once it runs.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto port = free_loopback_port();
    if (!port) break;
    if (config_uses_port(config, *port)) continue;
    // A refusal depends on the configuration's shape and not on the port, so the loop ends after
    // this one try either way.
    auto counted = reader.api == engine_stats::EngineApi::metrics
                       ? add_engine_metrics(config, *port)
                       : add_engine_stats(config, *port);
    if (counted) {
      // Set only when additions were made; engine_stats_source takes 0 to mean there is nothing to
      // read.
      prepared.api_port = *port;
      prepared.counted_tags = std::move(*counted);
    }
    break;
  }
  return prepared;
}

std::optional<EngineStatsSource> engine_stats_source(const PreparedEngineConfig& prepared,
                                                     const EngineStatsReaderFactory& make_reader,
                                                     std::chrono::milliseconds limit) {
  if (prepared.api_port == 0 || !make_reader) return std::nullopt;
  auto reader = make_reader(prepared.api_port, limit);
  if (!reader) return std::nullopt;
  return EngineStatsSource{std::move(reader), prepared.counted_tags, std::nullopt};
}

void read_engine_stats(EngineStatsSource& source, TrafficStats& stats) {
  const auto answer = source.reader->query(kInboundCounterPattern);
  // The baseline stays as it was, so the next speed covers the whole gap: 100, a failed query,
  // then 300 gives 200.
  if (!answer) return;
  const auto reading = engine_counters(*answer, source.counted_tags);
  if (!reading) return;
  apply_engine_reading(stats, source.baseline, *reading);
}

}  // namespace tavrisol
