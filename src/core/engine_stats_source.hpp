// The engine's own counters as the statistics source of a proxy-mode connection: the
// configuration prepared for counting at connect, the reader kept while connected, and one
// reading applied to the statistics record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_stats/engine_stats_reader.hpp"
#include "stats_reading.hpp"
#include "traffic_stats.hpp"

namespace tavrisol {

// The configuration text a connect writes, and how to read the counters of the engine
// that runs it.
struct PreparedEngineConfig {
  std::string config_text;
  std::uint16_t api_port = 0;  // 0: no API added, the text is unchanged
  std::vector<std::string> counted_tags;
};

// Adds the engine's counting and API (engine_stats_config.hpp) on a loopback port that is
// free now and not named by the configuration. Gives the text unchanged when this build
// cannot read the engine, when the text takes no additions, or when no port is found.
PreparedEngineConfig prepare_engine_config(std::string config_text);

// What the statistics read in proxy mode.
struct EngineStatsSource {
  std::unique_ptr<engine_stats::EngineStatsReader> reader;
  std::vector<std::string> counted_tags;
  std::optional<AdapterCounters> baseline;  // the previous reading of this engine
};

// A source for the prepared configuration's engine; none when it has no API or this build
// has no reader.
std::optional<EngineStatsSource> engine_stats_source(const PreparedEngineConfig& prepared,
                                                     std::chrono::milliseconds limit);

// Takes one reading and applies it to the record; a reading that fails or counts nothing
// changes nothing. Blocks the calling thread for at most the reader's limit.
void read_engine_stats(EngineStatsSource& source, TrafficStats& stats);

}  // namespace tavrisol
