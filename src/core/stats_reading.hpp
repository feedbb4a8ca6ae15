// The adapter counter reading of the statistics command: parsing the "R|S" text, the rules
// that accept or drop a reading, and the speed arithmetic. Pure functions, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "traffic_stats.hpp"

namespace tavrisol {

// The adapter's received and sent byte counters at one moment.
struct AdapterCounters {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;

  bool operator==(const AdapterCounters&) const = default;
};

// An unsigned 64-bit decimal: an optional leading "+", then one or more ASCII digits and
// nothing else, within range. Anything else counts as 0.
std::uint64_t parse_counter(std::string_view piece);

// The counting tool's standard output (raw bytes): decoded as lossy UTF-8, trimmed, split
// at every "|". Exactly two pieces give the received and sent counters; any other number
// of pieces gives nothing.
std::optional<AdapterCounters> parse_adapter_reading(std::string_view output);

// Applies a reading to the record: both counters 0 (no adapter) changes nothing and
// answers false. Otherwise, when a download total is already known, the speeds become the
// differences to the stored totals (0 where a counter went down), and the totals take the
// new counters; answers true.
bool apply_reading(TrafficStats& stats, const AdapterCounters& reading);

// Whole milliseconds of a non-negative duration, truncated.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed);

}  // namespace tavrisol
