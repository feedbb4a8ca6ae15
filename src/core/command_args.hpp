// Argument checks of the command surface. Each failure text names the command and the key
// and says what was wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"

namespace tavrisol {

// A text argument: the member must be a JSON string; its content is passed on unchanged.
Expected<std::string, std::string> text_argument(std::string_view command,
                                                 const nlohmann::json& args, std::string_view key);

// An unsigned 16-bit argument: a JSON integer from 0 to 65535, written without a decimal
// point or exponent.
Expected<std::uint16_t, std::string> port_argument(std::string_view command,
                                                   const nlohmann::json& args,
                                                   std::string_view key);

// A true/false argument: the member must be a JSON boolean.
Expected<bool, std::string> bool_argument(std::string_view command, const nlohmann::json& args,
                                          std::string_view key);

// An optional true/false argument: `fallback` when the member is absent, else as
// bool_argument.
Expected<bool, std::string> optional_bool_argument(std::string_view command,
                                                   const nlohmann::json& args, std::string_view key,
                                                   bool fallback);

}  // namespace tavrisol
