// Reading the proxy engine's traffic counters: over its API inbound (gRPC StatsService on a
// loopback port), or over Xray's metrics listener (plain HTTP, GET /debug/vars). The
// interface names no gRPC type, so the core can hold a reader on every OS; a build without
// gRPC (the Windows cross build) has only the metrics reader.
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

// Where the engine's counters are read.
enum class EngineApi {
  // The StatsService on an API inbound: v2ray and Xray, in a build with gRPC.
  grpc,
  // Xray's metrics listener (Xray v25.2.18 and later; v2ray has none): every build.
  metrics,
};

// True when this build can read the engine's counters over gRPC.
bool reader_available();

// A reader of the engine API listening on 127.0.0.1:`port`; each query gives up after
// `limit`. Connects lazily: creating it never blocks and never fails. Null when
// reader_available() is false.
std::unique_ptr<EngineStatsReader> make_reader(std::uint16_t port, std::chrono::milliseconds limit);

// A reader of Xray's metrics listener on 127.0.0.1:`port`: one GET /debug/vars per query,
// which gives up after `limit` and takes at most kMaxDebugVarsAnswer bytes. Its counters are
// named as the StatsService names them ("inbound>>>TAG>>>traffic>>>uplink"). Creating it
// never blocks and never fails.
std::unique_ptr<EngineStatsReader> make_metrics_reader(std::uint16_t port,
                                                       std::chrono::milliseconds limit);

}  // namespace tavrisol::engine_stats
