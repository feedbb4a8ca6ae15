// The engine's own counters as the statistics source of a proxy-mode connection: the
// configuration prepared for counting at connect, the reader kept while connected, and one
// reading applied to the statistics record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config_guard.hpp"
#include "engine_stats/engine_stats_reader.hpp"
#include "stats_reading.hpp"
#include "traffic_stats.hpp"

namespace tavrisol {

// Makes a reader of the engine's counters on a loopback port, each query limited to the
// given time, and tells which of the engine's interfaces it reads (what a connect adds to
// the configuration). Empty: no reader, no additions. A plain function given to it reads
// the gRPC API.
struct EngineStatsReaderFactory {
  using Make = std::function<std::unique_ptr<engine_stats::EngineStatsReader>(
      std::uint16_t port, std::chrono::milliseconds limit)>;

  EngineStatsReaderFactory() = default;
  EngineStatsReaderFactory(std::nullptr_t) {}
  template <class F>
  requires(std::is_constructible_v<Make, F> &&
           !std::is_same_v<std::decay_t<F>, EngineStatsReaderFactory> &&
           !std::is_same_v<std::decay_t<F>, std::nullptr_t>)
      EngineStatsReaderFactory(F make, engine_stats::EngineApi api = engine_stats::EngineApi::grpc)
      : make(std::move(make)), api(api) {}

  explicit operator bool() const { return static_cast<bool>(make); }
  std::unique_ptr<engine_stats::EngineStatsReader> operator()(
      std::uint16_t port, std::chrono::milliseconds limit) const {
    return make(port, limit);
  }

  Make make;
  engine_stats::EngineApi api = engine_stats::EngineApi::grpc;
};

// The build's reader: over gRPC where the build has it (v2ray and Xray both answer there),
// else over Xray's metrics listener (the Windows cross build, which ships Xray).
EngineStatsReaderFactory default_engine_stats_reader_factory();

// How to read the counters of the engine that runs a configuration a connect prepared.
struct PreparedEngineConfig {
  // The loopback port of the API inbound or the metrics listener; 0: nothing added, the
  // configuration is unchanged.
  std::uint16_t api_port = 0;
  std::vector<std::string> counted_tags;
};

// Adds the engine's counting and the interface `reader` reads (engine_stats_config.hpp) to
// `config`, in place, on a loopback port that is free now and not named by the
// configuration. Leaves it unchanged when there is no reader, when it takes no additions,
// or when no port is found.
PreparedEngineConfig prepare_engine_config(EngineConfig& config,
                                           const EngineStatsReaderFactory& reader);

// What the statistics read in proxy mode.
struct EngineStatsSource {
  std::unique_ptr<engine_stats::EngineStatsReader> reader;
  std::vector<std::string> counted_tags;
  std::optional<AdapterCounters> baseline;  // the previous reading of this engine
};

// A source for the prepared configuration's engine; none when it has no API or metrics
// listener, or there is no reader.
std::optional<EngineStatsSource> engine_stats_source(const PreparedEngineConfig& prepared,
                                                     const EngineStatsReaderFactory& make_reader,
                                                     std::chrono::milliseconds limit);

// Takes one reading and applies it to the record; a reading that fails or counts nothing
// changes nothing. Blocks the calling thread for at most the reader's limit.
void read_engine_stats(EngineStatsSource& source, TrafficStats& stats);

}  // namespace tavrisol
