// One input line of tavrisol-cmd: the request it carries, or why it carries none, and the
// answer line printed for it. Pure functions, so the line forms are tested and fuzzed
// without a running core.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrisol::cmd {

struct CmdRequest {
  nlohmann::json id;  // echoed in the answer; null when the line had none
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string problem;  // not empty: the line is malformed and this is the error text
};

// Nothing for a line of only spaces, tabs and carriage returns (it is skipped).
std::optional<CmdRequest> parse_request_line(std::string_view line);

// The answer line, newline included.
std::string answer_line(const nlohmann::json& id, bool ok, std::string_view value_json,
                        std::string_view error);

}  // namespace tavrisol::cmd
