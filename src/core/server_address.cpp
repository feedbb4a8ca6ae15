#include "server_address.hpp"

namespace tavrisol {

std::optional<std::string> server_address_in(const EngineConfig& config) {
  static const EngineConfig::json_pointer kPointers[] = {
      EngineConfig::json_pointer("/outbounds/0/settings/vnext/0/address"),
      EngineConfig::json_pointer("/outbounds/0/settings/servers/0/address"),
  };
  for (const auto& pointer : kPointers) {
    const EngineConfig* value = nullptr;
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

std::optional<std::string> server_address_of(std::string_view config_text) {
  const auto config = EngineConfig::parse(config_text, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded()) return std::nullopt;
  return server_address_in(config);
}

}  // namespace tavrisol
