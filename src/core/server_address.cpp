#include "server_address.hpp"

#include <nlohmann/json.hpp>

namespace tavrisol {

std::optional<std::string> server_address_of(std::string_view config_text) {
  const auto config = nlohmann::json::parse(config_text, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded()) return std::nullopt;
  static const nlohmann::json::json_pointer kPointers[] = {
      nlohmann::json::json_pointer("/outbounds/0/settings/vnext/0/address"),
      nlohmann::json::json_pointer("/outbounds/0/settings/servers/0/address"),
  };
  for (const auto& pointer : kPointers) {
    const nlohmann::json* value = nullptr;
    try {
      if (config.contains(pointer)) value = &config.at(pointer);
    } catch (const nlohmann::json::exception&) {
      // A reference token that cannot apply (an array index that is not a number): the
      // pointer does not resolve.
    }
    if (!value) continue;
    if (!value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace tavrisol
