// Reading the proxy engine's traffic counters over its API inbound (gRPC StatsService on a
// loopback port). The interface names no gRPC type, so the core can hold a reader on every
// OS; a build without gRPC (the Windows cross build) has no reader at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace tavrisol::engine_stats {

// One named counter of the engine, such as "inbound>>>http-in>>>traffic>>>downlink".
struct StatCounter {
  std::string name;
  std::int64_t value = 0;

  bool operator==(const StatCounter&) const = default;
};

class EngineStatsReader {
 public:
  virtual ~EngineStatsReader() = default;
  // Every counter whose name contains `pattern`, without resetting them, or the reason the
  // engine could not be asked. Blocks the calling thread for at most the reader's limit.
  virtual Expected<std::vector<StatCounter>, std::string> query(std::string_view pattern) = 0;
};

// True when this build can read the engine's counters.
bool reader_available();

// A reader of the engine API listening on 127.0.0.1:`port`; each query gives up after
// `limit`. Connects lazily: creating it never blocks and never fails. Null when
// reader_available() is false.
std::unique_ptr<EngineStatsReader> make_reader(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tavrisol::engine_stats
