// The UTC moment text of the statistics record.
#pragma once

#include <chrono>
#include <string>

namespace tavrisol {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters), Gregorian calendar in UTC, milliseconds
// truncated, every field zero-padded.
std::string utc_timestamp(std::chrono::system_clock::time_point moment);

}  // namespace tavrisol
