// The engine configuration as it is written to disk. It comes from the account service
// and is not trusted: a local inbound that listened on every interface would give the
// local network an open proxy, and a log file path would let the configuration write
// files anywhere the user can.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace tavrisol {

inline constexpr char kConfigNotObjectText[] =
    "Invalid config: the configuration must be a JSON object";

struct GuardedConfig {
  // The text to write: the configuration unchanged when nothing had to change, else the
  // changed configuration.
  std::string text;
  // One line per change, for the progress lines.
  std::vector<std::string> changes;
};

// Every inbound listens on loopback: an absent "listen" (the engine's default is every
// interface) or one that is not a loopback address becomes "127.0.0.1"; a Unix socket
// path stays. "access" and "error" are removed from "log" (the engine then logs to its
// standard streams). Fails with kConfigNotObjectText when the text is not a JSON object.
Expected<GuardedConfig, std::string> guard_engine_config(std::string_view config_text);

// True for "localhost", 127.0.0.0/8 written as four decimal parts, and "::1".
bool is_loopback_listen(std::string_view address);

}  // namespace tavrisol
