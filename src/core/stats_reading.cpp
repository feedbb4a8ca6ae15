/*
 * Parses the byte counters of an adapter and works out speeds from two successive readings. A
 * malformed counter becomes 0, and apply_reading drops a reading whose counters are both 0, so
 * output with neither counter readable leaves the record as it was.
 */
#include "stats_reading.hpp"

#include <limits>
#include <string>

#include "text.hpp"

namespace tavrisol {

std::uint64_t parse_counter(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying so that nothing wraps: after 1844674407370955161 a digit 5 still
    // fits, giving the largest value, while a 6 is rejected.
    if (value > (kMax - digit) / 10) return 0;  // out of range
    value = value * 10 + digit;
  }
  return value;
}

std::optional<AdapterCounters> parse_adapter_reading(std::string_view output) {
  const std::string text = utf8_lossy(output);
  const std::string_view trimmed = trim_white_space(text);
  const auto bar = trimmed.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view received = trimmed.substr(0, bar);
  const std::string_view sent = trimmed.substr(bar + 1);
  if (sent.find('|') != std::string_view::npos) return std::nullopt;
  return AdapterCounters{parse_counter(received), parse_counter(sent)};
}

bool apply_reading(TrafficStats& stats, const AdapterCounters& reading) {
  if (reading.received == 0 && reading.sent == 0) return false;
  // The first reading has nothing to compare with and sets only the totals. Later, a total going
  // from 1000 to 1500 gives a speed of 500.
  if (stats.download_total != 0) {
    stats.download_speed =
        reading.received > stats.download_total ? reading.received - stats.download_total : 0;
    stats.upload_speed = reading.sent > stats.upload_total ? reading.sent - stats.upload_total : 0;
  }
  stats.download_total = reading.received;
  stats.upload_total = reading.sent;
  return true;
}

std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace tavrisol
