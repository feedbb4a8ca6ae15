// The messages between the page's bridge object and the shell. The page posts one JSON
// text per call:
//   {"id": <number>, "cmd": "<command>", "args": {...}}     a command of the core
//   {"id": <number>, "openUrl": "<address>"}                open an address in the browser
// and gets one JSON text back:
//   {"id": ..., "ok": true, "value": <JSON>}   or   {"id": ..., "ok": false, "error": "<text>"}
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrisol::shell {

struct BridgeRequest {
  enum class Kind { invoke, open_url, malformed };
  Kind kind = Kind::malformed;
  nlohmann::json id;  // echoed in the answer; null when the message had none
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string url;
  std::string problem;  // for malformed: the error text to answer with
};

BridgeRequest parse_bridge_request(std::string_view text);

std::string bridge_success(const nlohmann::json& id, std::string_view value_json);
std::string bridge_failure(const nlohmann::json& id, std::string_view error);

// True for an address the system browser may be asked to open: "http://" or "https://"
// (scheme in any case) with a host, and no white space or control character anywhere.
bool is_browser_url(std::string_view url);

// True when `uri` is a page of the app's own origin, app://localhost.
bool is_app_page_uri(std::string_view uri);

// True when `uri` is a blob the app's own page made (a file the user saves, such as a
// router configuration): such a navigation becomes a download, never a page.
bool is_app_download_uri(std::string_view uri);

// The answer given when the bridge is called from anywhere but the app's own page.
inline constexpr char kForeignCallerText[] =
    "The native bridge answers only the application's own page";
inline constexpr char kRefusedUrlText[] = "Only http and https addresses can be opened";

}  // namespace tavrisol::shell
