/*
 * Turns one text line into a request through a chain of checks. The first one that fails sets
 * `problem` and returns, so `command` and `args` are filled only when all have passed.
 */
#include "cmd_request.hpp"

#include "request_limits.hpp"

namespace tavrisol::cmd {
std::optional<CmdRequest> parse_request_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  CmdRequest request;
  // Checked before parsing, as the bridge does: the id is echoed back and bad values are
  // printed, both recursively.
  if (!json_within_limits(line, kMaxJsonDepth, kMaxRequestBytes)) {
    request.problem = std::string("malformed request: ") + kRequestOverLimitsText;
    return request;
  }
  // With exceptions switched off, bad JSON comes back as a discarded value.
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    request.problem = "malformed request: expected a JSON object per line";
    return request;
  }
  // Taken before the remaining checks so that their errors still carry the id: {"id":7,"cmd":1}
  // gives id 7 and a problem.
  if (auto id = message.find("id"); id != message.end()) request.id = std::move(*id);
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    request.problem = "malformed request: \"cmd\" must be a string";
    return request;
  }
  auto args = message.find("args");
  if (args != message.end() && !args->is_object()) {
    request.problem = "malformed request: \"args\" must be an object";
    return request;
  }
  request.command = cmd->get<std::string>();
  if (args != message.end()) request.args = std::move(*args);
  return request;
}

}  // namespace tavrisol::cmd
