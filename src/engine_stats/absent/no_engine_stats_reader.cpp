// A build without gRPC: there is no engine reader, and the statistics keep to the adapter
// counters in every mode.
#include "engine_stats/engine_stats_reader.hpp"

namespace tavrisol::engine_stats {

bool reader_available() { return false; }

std::unique_ptr<EngineStatsReader> make_reader(std::uint16_t, std::chrono::milliseconds) {
  return nullptr;
}

}  // namespace tavrisol::engine_stats
