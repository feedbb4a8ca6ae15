// The readings behind AdapterCounters (platform_services.hpp): the virtual adapter's byte
// counters, as the text "<received>|<sent>" in decimal, or "0|0" when there is no adapter.
// The statistics command parses the text.
#pragma once

#include <string>
#include <string_view>

#include "components.hpp"
#include "expected.hpp"
#include "os_error.hpp"

namespace tavrisol::platform {

#if defined(_WIN32)
// Windows: the counters of the interface with `alias` (its name in the network settings),
// "0|0" when there is none.
Expected<std::string, OsError> read_interface_counters(std::string_view alias);
#endif

}  // namespace tavrisol::platform
