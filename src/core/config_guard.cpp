#include "config_guard.hpp"

#include <nlohmann/json.hpp>

#include "request_limits.hpp"

namespace tavrisol {
namespace {

bool is_decimal_part(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

}  // namespace

bool is_loopback_listen(std::string_view address) {
  if (address == "localhost" || address == "::1" || address == "[::1]") return true;
  if (address.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::string_view rest = address;
  while (true) {
    const auto dot = rest.find('.');
    if (!is_decimal_part(rest.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

Expected<GuardedConfig, std::string> guard_engine_config(std::string_view config_text) {
  if (!json_within_limits(config_text, kMaxJsonDepth, kMaxEngineConfigBytes)) {
    return unexpected(std::string(kConfigNotObjectText));
  }
  nlohmann::ordered_json config = nlohmann::ordered_json::parse(config_text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    return unexpected(std::string(kConfigNotObjectText));
  }
  GuardedConfig guarded;
  if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
    for (auto& inbound : *inbounds) {
      if (!inbound.is_object()) continue;
      auto listen = inbound.find("listen");
      if (listen != inbound.end() && listen->is_string()) {
        const std::string& address = listen->get_ref<const std::string&>();
        // A Unix socket ("/path" or "@abstract") opens no network port.
        if (is_loopback_listen(address) || address.starts_with('/') || address.starts_with('@')) {
          continue;
        }
      }
      const std::string tag = inbound.contains("tag") && inbound["tag"].is_string()
                                  ? inbound["tag"].get<std::string>()
                                  : std::string("(untagged)");
      const std::string was =
          listen == inbound.end()
              ? std::string("unset")
              : listen->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      inbound["listen"] = "127.0.0.1";
      guarded.changes.push_back("Config: inbound " + tag + " listened on " + was +
                                ", now on 127.0.0.1 only");
    }
  }
  if (auto log = config.find("log"); log != config.end() && log->is_object()) {
    for (const char* key : {"access", "error"}) {
      if (log->erase(key) > 0) {
        guarded.changes.push_back(std::string("Config: log file setting \"") + key + "\" dropped");
      }
    }
  }
  guarded.text =
      guarded.changes.empty()
          ? std::string(config_text)
          : config.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return guarded;
}

}  // namespace tavrisol
