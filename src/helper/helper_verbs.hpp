// What the helper's verbs share on every OS: their names, the checks of a request's form
// and arguments, the status texts and the hello answer. Pure.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"
#include "tools/cmd_request.hpp"

namespace tavrisol::helper {

inline constexpr const char* kVerbs[] = {"hello", "state", "connect", "disconnect", "kill_switch"};

enum class HelperStatus { disconnected, connected, error };
const char* status_text(HelperStatus status);

// The checks before any verb runs: the request's own problem, a verb that takes no arguments
// given some, a verb that does not exist. Nothing when the verb may go on.
std::optional<std::string> request_problem(const cmd::CmdRequest& request);

// The arguments of `verb`: only `allowed` keys; each found key's type is checked by the verb.
std::optional<std::string> unknown_argument(std::string_view verb, const nlohmann::json& args,
                                            const std::set<std::string>& allowed);
// `key` as a boolean into `out`; absent is a fault only when `required`.
std::optional<std::string> boolean_argument(std::string_view verb, const nlohmann::json& args,
                                            const char* key, bool& out, bool required);

// connect's arguments: the engine's configuration text and the kill switch (off when absent).
struct ConnectArguments {
  std::string config_json;
  bool kill_switch = false;
};
Expected<ConnectArguments, std::string> connect_arguments(const nlohmann::json& args);
// kill_switch's one argument, "enabled".
Expected<bool, std::string> kill_switch_argument(const nlohmann::json& args);

// The hello answer: who the helper is, its protocol and verbs, and the caller as it sees
// them (`who_key` is "uid" on Linux, "user" on Windows).
nlohmann::ordered_json hello_value(const char* who_key, nlohmann::json who);

}  // namespace tavrisol::helper
