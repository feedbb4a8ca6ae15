// The readings behind AdapterCounters (platform_services.hpp): the virtual adapter's byte
// counters, as the text "<received>|<sent>" in decimal, or "0|0" when there is no adapter.
// The statistics command parses the text.
#pragma once

#include <string>
#include <string_view>

#include "components.hpp"
#include "expected.hpp"
#include "os_error.hpp"

#if defined(__linux__)
#include <filesystem>
#endif

namespace tavrisol::platform {

#if defined(_WIN32)
// Windows: the counters of the interface with `alias` (its name in the network settings),
// "0|0" when there is none.
Expected<std::string, OsError> read_interface_counters(std::string_view alias);
#endif

#if defined(__linux__)
// Linux: the counters below `class_net_dir` (normally /sys/class/net): the adapter's
// statistics/rx_bytes and statistics/tx_bytes. A missing adapter folder gives "0|0".
Expected<std::string, OsError> read_adapter_counters_in(const std::filesystem::path& class_net_dir);
#endif

}  // namespace tavrisol::platform
