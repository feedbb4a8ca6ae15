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
#include <vector>

#include "config_guard.hpp"
#include "engine_stats/engine_stats_reader.hpp"
#include "stats_reading.hpp"
#include "traffic_stats.hpp"

namespace tavrisol {

// Makes a reader of the engine API on a loopback port, each query limited to the given
// time; empty where the build has no reader.
using EngineStatsReaderFactory = std::function<std::unique_ptr<engine_stats::EngineStatsReader>(
    std::uint16_t port, std::chrono::milliseconds limit)>;

// engine_stats::make_reader, or nothing in a build without a reader.
EngineStatsReaderFactory default_engine_stats_reader_factory();

// How to read the counters of the engine that runs a configuration a connect prepared.
struct PreparedEngineConfig {
  std::uint16_t api_port = 0;  // 0: no API added, the configuration is unchanged
  std::vector<std::string> counted_tags;
};

// Adds the engine's counting and API (engine_stats_config.hpp) to `config`, in place, on a
// loopback port that is free now and not named by the configuration. Leaves it unchanged
// when the counters are not to be read (`with_api` false), when it takes no additions, or
// when no port is found.
PreparedEngineConfig prepare_engine_config(EngineConfig& config, bool with_api);

// What the statistics read in proxy mode.
struct EngineStatsSource {
  std::unique_ptr<engine_stats::EngineStatsReader> reader;
  std::vector<std::string> counted_tags;
  std::optional<AdapterCounters> baseline;  // the previous reading of this engine
};

// A source for the prepared configuration's engine; none when it has no API or there is
// no reader.
std::optional<EngineStatsSource> engine_stats_source(const PreparedEngineConfig& prepared,
                                                     const EngineStatsReaderFactory& make_reader,
                                                     std::chrono::milliseconds limit);

// Takes one reading and applies it to the record; a reading that fails or counts nothing
// changes nothing. Blocks the calling thread for at most the reader's limit.
void read_engine_stats(EngineStatsSource& source, TrafficStats& stats);

}  // namespace tavrisol
