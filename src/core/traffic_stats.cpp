/*
 * Builds the JSON form of a statistics record by inserting members into an object that keeps
 * insertion order; the text form dumps that same object.
 */
#include "traffic_stats.hpp"

#include <nlohmann/json.hpp>

namespace tavrisol {

nlohmann::ordered_json to_json_value(const TrafficStats& stats) {
  nlohmann::ordered_json record;
  record["upload_speed"] = stats.upload_speed;
  record["download_speed"] = stats.download_speed;
  record["upload_total"] = stats.upload_total;
  record["download_total"] = stats.download_total;
  // An absent value is written as null, so the member is there either way.
  record["connected_since"] =
      stats.connected_since ? nlohmann::ordered_json(*stats.connected_since) : nullptr;
  record["latency_ms"] = stats.latency_ms;
  return record;
}

std::string to_json_text(const TrafficStats& stats) { return to_json_value(stats).dump(); }

}  // namespace tavrisol
