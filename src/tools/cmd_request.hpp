// One input line of tavrisol-cmd: the request it carries, or why it carries none (the
// answer line is the core's reply_envelope). Pure functions, so the line forms are tested and
// fuzzed without a running core.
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

}  // namespace tavrisol::cmd
