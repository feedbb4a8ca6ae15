// The server address named by an engine configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config_guard.hpp"

namespace tavrisol {

// The text at "/outbounds/0/settings/vnext/0/address", else at
// "/outbounds/0/settings/servers/0/address": the first of the two that resolves decides,
// and it must be a JSON string. Nothing when neither resolves or the first that resolves is
// not a string.
std::optional<std::string> server_address_in(const EngineConfig& config);

// The same for a configuration text; nothing when the text is not JSON.
std::optional<std::string> server_address_of(std::string_view config_text);

}  // namespace tavrisol
