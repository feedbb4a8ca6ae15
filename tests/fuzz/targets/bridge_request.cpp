// The page's bridge messages: parsing, the answers built for them, and the address checks
// applied to what the page asks the shell to open or navigate to.
#include <nlohmann/json.hpp>

#include "bridge_protocol.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace tavrisol::shell;

namespace {

bool lacks_space_and_controls(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavrisol::fuzz::as_text(data, size);
  const BridgeRequest request = parse_bridge_request(text);

  // The id echoed back is null, a number or a string, and every answer is one JSON object
  // that carries that id back.
  FUZZ_CHECK(request.id.is_null() || request.id.is_number() || request.id.is_string());
  const auto failure =
      nlohmann::json::parse(bridge_failure(request.id, request.problem), nullptr, false);
  FUZZ_CHECK(failure.is_object() && failure["id"] == request.id && failure["ok"] == false);
  const auto success = nlohmann::json::parse(bridge_success(request.id, ""), nullptr, false);
  FUZZ_CHECK(success.is_object() && success["value"].is_null());

  switch (request.kind) {
    case BridgeRequest::Kind::malformed: FUZZ_CHECK(!request.problem.empty()); break;
    case BridgeRequest::Kind::invoke:
      FUZZ_CHECK(request.problem.empty() && request.args.is_object());
      break;
    case BridgeRequest::Kind::open_url:
      if (is_browser_url(request.url)) {
        FUZZ_CHECK(lacks_space_and_controls(request.url));
        FUZZ_CHECK(starts_with_ci(request.url, "http://") ||
                   starts_with_ci(request.url, "https://"));
      }
      break;
  }

  // The raw input as an address or a page's URI.
  if (is_browser_url(text)) FUZZ_CHECK(lacks_space_and_controls(text));
  if (is_app_download_uri(text)) FUZZ_CHECK(text.starts_with("blob:"));
  if (is_app_page_uri(text)) FUZZ_CHECK(!is_app_download_uri(text));
  return 0;
}
