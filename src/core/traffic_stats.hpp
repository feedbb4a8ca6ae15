#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrisol {

// The statistics record: speeds and totals in bytes, latency in milliseconds.
struct TrafficStats {
  std::uint64_t upload_speed = 0;
  std::uint64_t download_speed = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::optional<std::string> connected_since;
  std::uint64_t latency_ms = 0;

  bool operator==(const TrafficStats&) const = default;
};

// The record as JSON with the six members in their fixed order, and as compact text.
nlohmann::ordered_json to_json_value(const TrafficStats& stats);
std::string to_json_text(const TrafficStats& stats);

}  // namespace tavrisol
