/*
 * Turns the page's JSON text into a checked request, builds the JSON replies, and judges addresses
 * by their text alone. Parsing goes from size and depth limits to JSON syntax, then the id, then
 * the kind of call. Bad input never throws here: it comes back as a malformed request carrying the
 * error text to answer with. The id is read before the other fields so that later errors can still
 * be matched to their call.
 */
#include "bridge_protocol.hpp"

#include <cctype>

#include "ascii.hpp"
#include "request_limits.hpp"
#include "settings.hpp"

namespace tavrisol::shell {
namespace {

// Invalid UTF-8 inside a string is written as U+FFFD; with the default handler dump would throw.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

BridgeRequest malformed(nlohmann::json id, std::string problem) {
  BridgeRequest request;
  request.id = std::move(id);
  request.problem = std::move(problem);
  return request;
}

}  // namespace

BridgeRequest parse_bridge_request(std::string_view text) {
  // Checked before parsing: whatever walks a value recursively (the error texts, the
  // answers) must never meet one nested deep enough to exhaust its stack.
  if (!json_within_limits(text, kMaxJsonDepth, kMaxRequestBytes)) {
    // The text has not been parsed yet, so there is no id to echo.
    return malformed(nullptr, std::string("Malformed bridge message: ") + kRequestOverLimitsText);
  }
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return malformed(nullptr, "Malformed bridge message: expected a JSON object");
  }
  nlohmann::json id = nullptr;
  if (auto it = message.find("id"); it != message.end()) {
    if (!it->is_number() && !it->is_string()) {
      return malformed(nullptr, "Malformed bridge message: \"id\" must be a number or a string");
    }
    id = *it;
  }
  // Looked up before "cmd", so a message holding both opens the address and its command is
  // ignored.
  if (auto url = message.find("openUrl"); url != message.end()) {
    if (!url->is_string()) {
      return malformed(id, "Malformed bridge message: \"openUrl\" must be a string");
    }
    BridgeRequest request;
    request.kind = BridgeRequest::Kind::open_url;
    request.id = std::move(id);
    request.url = url->get<std::string>();
    return request;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return malformed(id, "Malformed bridge message: \"cmd\" must be a string");
  }
  BridgeRequest request;
  request.kind = BridgeRequest::Kind::invoke;
  request.id = std::move(id);
  request.command = cmd->get<std::string>();
  // Missing or null arguments leave the request's default, an empty object, so an invoke request
  // always carries an object.
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) {
      return malformed(request.id, request.command + ": the arguments must be an object");
    }
    request.args = std::move(*args);
  }
  return request;
}

// The value is pasted in without being parsed, so the caller must pass valid JSON; empty text
// becomes null.
std::string bridge_success(const nlohmann::json& id, std::string_view value_json) {
  std::string out = "{\"id\":" + dump(id) + ",\"ok\":true,\"value\":";
  out += value_json.empty() ? std::string_view("null") : value_json;
  out += "}";
  return out;
}

std::string bridge_failure(const nlohmann::json& id, std::string_view error) {
  // Going through a JSON string escapes quotes and control characters, so any error text keeps the
  // reply well formed.
  nlohmann::json text = std::string(error);
  return "{\"id\":" + dump(id) + ",\"ok\":false,\"error\":" + dump(text) + "}";
}

bool is_browser_url(std::string_view url) {
  for (unsigned char c : url) {
    // Bytes above 0x7f pass, so non-ASCII addresses are not refused here.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string_view rest;
  if (starts_with_ci(url, "http://")) {
    rest = url.substr(7);
  } else if (starts_with_ci(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  // The authority runs to the first "/", "?" or "#"; its host (after any user
  // information, before any port) must not be empty.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // The last "@" ends the user information: "me:pw@site:80" leaves "site:80", and cutting at the
  // colon below leaves "site". A bare ":80" leaves nothing and is refused.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so it is measured by its brackets before the port cut;
  // "[]" has its close at 1 and counts as empty.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    return true;
  }
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

bool is_app_page_uri(std::string_view uri) {
  constexpr std::string_view kPrefix = kOrigin;
  if (!uri.starts_with(kPrefix)) return false;
  const std::string_view rest = uri.substr(kPrefix.size());
  // The character after the origin must end the host, or a longer name such as "localhost2" would
  // pass as the app's page.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_app_download_uri(std::string_view uri) {
  constexpr std::string_view kBlob = "blob:";
  if (!uri.starts_with(kBlob)) return false;
  const std::string_view inner = uri.substr(kBlob.size());
  // A blob URL carries its creator's origin, then "/" and an identifier.
  const std::string_view origin = kOrigin;
  // The size test comes before the index, keeping it in range, and asks for at least one character
  // after the slash.
  return inner.starts_with(origin) && inner.size() > origin.size() + 1 &&
         inner[origin.size()] == '/';
}

}  // namespace tavrisol::shell
