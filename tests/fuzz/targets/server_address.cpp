// The server address read from an engine configuration (the account service's text).
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "server_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavrisol::fuzz::as_text(data, size);
  const auto address = tavrisol::server_address_of(text);
  if (address) {
    // The address is a string member of the configuration, so the text was JSON.
    const auto config = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(!config.is_discarded());
  }
  return 0;
}
