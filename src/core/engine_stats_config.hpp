// What the client adds to the engine configuration so that, in proxy mode, the statistics
// come from the engine's own traffic counters: counting turned on for the local inbounds,
// and either the engine's API on a loopback inbound that answers the statistics queries, or
// Xray's metrics listener on a loopback port. Pure functions over the parsed configuration, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_guard.hpp"
#include "engine_stats/engine_stats_reader.hpp"
#include "stats_reading.hpp"

namespace tavrisol {

// The name the client gives its API inbound (and the API itself when the configuration
// has none); a number is appended when the configuration already uses the name.
inline constexpr std::string_view kEngineApiTag = "tavrisol-api";
// The name the client gives the metrics section when it has none (Xray would otherwise
// call it "Metrics", which an outbound may already be called).
inline constexpr std::string_view kEngineMetricsTag = "tavrisol-metrics";
// Local inbounds without a name get this one with "-1", "-2", ..., so the engine counts them.
inline constexpr std::string_view kCountedInboundTag = "tavrisol-in";
// The counters the client asks for: every inbound's.
inline constexpr std::string_view kInboundCounterPattern = "inbound>>>";

// A port written as a decimal text of at most five digits, nothing else (the range is not
// checked: "99999" gives 99999).
std::optional<std::uint32_t> parse_port_number(std::string_view text);

// True when one of the configuration's inbounds asks for `port` (a number, a decimal text,
// or a text of numbers and ranges such as "1000-2000,3000").
bool config_uses_port(const EngineConfig& config, std::uint16_t port);

// Makes the additions to the configuration in place and gives the inbounds whose traffic is
// the connection's (every inbound but the API and metrics ones):
// - "stats": {} (an existing object is kept);
// - "policy.system": statsInboundUplink and statsInboundDownlink on, the rest of "policy" kept;
// - "api": StatsService among its services; an existing API keeps its name and services;
// - an API inbound (dokodemo-door) listening on 127.0.0.1:`api_port`, after the others;
// - a routing rule from that inbound to the API, ahead of the other rules;
// - a name for every inbound without one.
// The outbounds, everything else and the order of the members stay as they are. Nothing,
// and the configuration untouched, when it is not an object with an array of inbounds.
std::optional<std::vector<std::string>> add_engine_stats(EngineConfig& config,
                                                         std::uint16_t api_port);

// In place, the counting additions of add_engine_stats (stats, policy, a name
// for every inbound) and, instead of the API, Xray's metrics listener on
// 127.0.0.1:`metrics_port`: "metrics.listen" (an existing section keeps its name and is given
// this listener; one without a name gets one). Inbounds routed to the configuration's own API
// or metrics section are not counted. Nothing, and the configuration untouched, when it is not
// an object with an array of inbounds.
std::optional<std::vector<std::string>> add_engine_metrics(EngineConfig& config,
                                                           std::uint16_t metrics_port);

// The traffic of the counted inbounds in one answer of the engine: the sum of their
// "downlink" counters is what was received, of their "uplink" counters what was sent.
// Nothing when the answer has no counter of a counted inbound (the engine does not count).
std::optional<AdapterCounters> engine_counters(const std::vector<engine_stats::StatCounter>& answer,
                                               const std::vector<std::string>& counted_tags);

// Applies an engine reading. `baseline` is the previous reading of the same engine, none
// after a connect. With a baseline the speeds are the differences to it (0 where a counter
// went down: a new baseline); without one they are 0. The totals and the baseline take the
// reading. Unlike the adapter's, a reading of zeros is a real reading: the engine starts
// from zero.
void apply_engine_reading(TrafficStats& stats, std::optional<AdapterCounters>& baseline,
                          const AdapterCounters& reading);

}  // namespace tavrisol
