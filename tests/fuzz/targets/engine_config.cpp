// The engine configuration from the account service, as checked before it is written: a
// JSON object comes out with every inbound on loopback (or a Unix socket) and no log file
// path; anything else is refused with the one error text.
#include <nlohmann/json.hpp>

#include "config_guard.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavrisol::fuzz::as_text(data, size);
  const auto guarded = tavrisol::guard_engine_config(text);
  if (!guarded) {
    FUZZ_CHECK(guarded.error() == tavrisol::kConfigNotObjectText);
    return 0;
  }
  if (guarded->changes.empty()) FUZZ_CHECK(guarded->text == text);
  const auto config = nlohmann::json::parse(guarded->text, nullptr, false);
  FUZZ_CHECK(config.is_object());
  if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
    for (const auto& inbound : *inbounds) {
      if (!inbound.is_object()) continue;
      const auto listen = inbound.find("listen");
      FUZZ_CHECK(listen != inbound.end() && listen->is_string());
      const std::string& address = listen->get_ref<const std::string&>();
      FUZZ_CHECK(tavrisol::is_loopback_listen(address) || address.starts_with('/') ||
                 address.starts_with('@'));
    }
  }
  if (auto log = config.find("log"); log != config.end() && log->is_object()) {
    FUZZ_CHECK(!log->contains("access") && !log->contains("error"));
  }
  return 0;
}
