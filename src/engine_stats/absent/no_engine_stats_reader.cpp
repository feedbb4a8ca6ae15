// A build without gRPC: there is no gRPC reader; the engine's counters are read over its
// metrics listener.
#include "engine_stats/engine_stats_reader.hpp"

namespace tavrisol::engine_stats {

bool reader_available() { return false; }

std::unique_ptr<EngineStatsReader> make_reader(std::uint16_t, std::chrono::milliseconds) {
  return nullptr;
}

}  // namespace tavrisol::engine_stats
