// A command's answer and the one reply text built from it. Pure (no runtime, no OS), so
// the bridge, tavrisol-cmd and the fuzz targets share it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tavrisol {

// One answer: on success `value` is the result (null when the command has none); on failure
// `error` is the plain error text. The value keeps its members in the order they were
// written (the statistics record has a fixed order).
struct CommandAnswer {
  bool ok = false;
  nlohmann::ordered_json value;
  std::string error;

  static CommandAnswer success(nlohmann::ordered_json value = nullptr) {
    return {true, std::move(value), {}};
  }
  static CommandAnswer failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// The one reply text for an answer, as the bridge and tavrisol-cmd send it:
//   {"id":<id>,"ok":true,"value":<value>}   or   {"id":<id>,"ok":false,"error":"<text>"}
// Invalid UTF-8 in the id, value or error is replaced, never refused.
std::string reply_envelope(const nlohmann::json& id, const CommandAnswer& answer);

}  // namespace tavrisol
