// The counting tool's "R|S" output, the decimal counters in it, and the speeds and totals
// a reading gives.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "stats_reading.hpp"

using namespace tavrisol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = fuzz::as_text(data, size);

  const std::uint64_t counter = parse_counter(output);
  // A counter that parses comes back from its decimal form.
  if (counter != 0) FUZZ_CHECK(parse_counter(std::to_string(counter)) == counter);

  const auto reading = parse_adapter_reading(output);
  if (reading) {
    const auto again = parse_adapter_reading(std::to_string(reading->received) + "|" +
                                             std::to_string(reading->sent));
    FUZZ_CHECK(again && *again == *reading);

    // A second reading from the same output gives speeds no larger than the totals moved.
    TrafficStats stats;
    stats.download_total = 1;
    const auto before = stats;
    const bool applied = apply_reading(stats, *reading);
    FUZZ_CHECK(applied == (reading->received != 0 || reading->sent != 0));
    if (!applied) {
      FUZZ_CHECK(stats == before);
    } else {
      FUZZ_CHECK(stats.download_total == reading->received && stats.upload_total == reading->sent);
      FUZZ_CHECK(stats.download_speed <= reading->received);
      FUZZ_CHECK(stats.upload_speed <= reading->sent);
      // The same reading again moved nothing (a zero download total counts as unknown).
      FUZZ_CHECK(apply_reading(stats, *reading));
      if (reading->received != 0) FUZZ_CHECK(stats.download_speed == 0 && stats.upload_speed == 0);
    }
  }
  return 0;
}
