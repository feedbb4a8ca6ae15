// The virtual adapter's byte counters, as the text "<received>|<sent>" in decimal, or
// "0|0" when no adapter named "Tavrisol" exists. The statistics command parses the text.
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

// Windows: the PowerShell script that prints the adapter's counters. It reaches
// `powershell` as the one argument after "-Command".
inline constexpr std::string_view kAdapterCountersScript =
    "$a = Get-NetAdapterStatistics -Name 'Tavrisol' -ErrorAction SilentlyContinue; "
    "if ($a) { \"$($a.ReceivedBytes)|$($a.SentBytes)\" } else { \"0|0\" }";
static_assert(kAdapterCountersScript.find("-Name 'Tavrisol'") != std::string_view::npos &&
                  kAdapterName == "Tavrisol",
              "the script names the adapter");

// The counting tool's raw standard output (Windows), or the same text built from the
// system's counters (Linux). Fails when the counters cannot be read at all.
Expected<std::string, OsError> read_adapter_counters();

#if defined(__linux__)
// Linux: the counters below `class_net_dir` (normally /sys/class/net): the adapter's
// statistics/rx_bytes and statistics/tx_bytes. A missing adapter folder gives "0|0".
Expected<std::string, OsError> read_adapter_counters_in(const std::filesystem::path& class_net_dir);
#endif

}  // namespace tavrisol::platform
