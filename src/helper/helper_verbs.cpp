/*
 * Checks and unpacks requests before a service acts on them, and builds the status texts and the
 * hello answer. The checkers return nothing when all is well, otherwise the first problem's text;
 * the two argument parsers turn that into a value or an error. request_problem looks only at the
 * arguments of verbs that take none and leaves the others to their parsers.
 */
#include "helper_verbs.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tavrisol::helper {

using nlohmann::json;

const char* status_text(HelperStatus status) {
  switch (status) {
    case HelperStatus::connected: return "connected";
    case HelperStatus::error: return "error";
    case HelperStatus::disconnected: break;
  }
  return "disconnected";
}

std::optional<std::string> request_problem(const cmd::CmdRequest& request) {
  if (!request.problem.empty()) return request.problem;
  const auto& verb = request.command;
  if (verb == "hello" || verb == "state" || verb == "disconnect") {
    if (auto bad = unknown_argument(verb, request.args, {})) return bad;
  }
  if (std::find(std::begin(kVerbs), std::end(kVerbs), verb) == std::end(kVerbs))
    return "Unknown command: no command named \"" + verb + "\" exists";
  return std::nullopt;
}

std::optional<std::string> unknown_argument(std::string_view verb, const json& args,
                                            const std::set<std::string>& allowed) {
  // The library keeps object keys sorted, so of two unknown keys "b" and "a" the text names "a".
  // An empty `allowed` refuses every key.
  for (const auto& [key, value] : args.items()) {
    if (!allowed.count(key)) return std::string(verb) + ": unknown argument \"" + key + "\"";
  }
  return std::nullopt;
}

std::optional<std::string> boolean_argument(std::string_view verb, const json& args,
                                            const char* key, bool& out, bool required) {
  // An absent optional argument leaves `out` as the caller set it, so the default is the caller's.
  // Nothing is converted: 1 or "true" is refused.
  const auto found = args.find(key);
  if (found == args.end()) {
    if (!required) return std::nullopt;
    return std::string(verb) + ": missing argument \"" + key + "\"";
  }
  if (!found->is_boolean())
    return std::string(verb) + ": argument \"" + key + "\" must be a boolean";
  out = found->get<bool>();
  return std::nullopt;
}

Expected<ConnectArguments, std::string> connect_arguments(const json& args) {
  if (auto bad = unknown_argument("connect", args, {"config_json", "kill_switch"}))
    return unexpected(*bad);
  const auto config = args.find("config_json");
  if (config == args.end() || !config->is_string())
    return unexpected(std::string("connect: argument \"config_json\" must be a string"));
  ConnectArguments out{config->get<std::string>()};
  if (auto bad = boolean_argument("connect", args, "kill_switch", out.kill_switch, false))
    return unexpected(*bad);
  return out;
}

Expected<bool, std::string> kill_switch_argument(const json& args) {
  if (auto bad = unknown_argument("kill_switch", args, {"enabled"})) return unexpected(*bad);
  bool enabled = false;
  if (auto bad = boolean_argument("kill_switch", args, "enabled", enabled, true))
    return unexpected(*bad);
  return enabled;
}

// The caller's identity goes under a key the service chooses, such as "uid": 1000. The verbs come
// from the same list request_problem checks against, so the answer names exactly the verbs it
// knows.
nlohmann::ordered_json hello_value(const char* who_key, json who) {
  return nlohmann::ordered_json{
      {"helper", "tavrisol-helper"},
      {"protocol", 1},
      {who_key, std::move(who)},
      {"verbs", std::vector<std::string>(std::begin(kVerbs), std::end(kVerbs))}};
}

}  // namespace tavrisol::helper
