/*
 * Joins fixed JSON fragments with separately serialised parts, so member order is fixed and
 * outside text is always escaped.
 */
#include "command_answer.hpp"

namespace tavrisol {
namespace {

template <class Json>
std::string dump(const Json& value) {
  // The default strict handler would throw on invalid UTF-8; the indent of -1 keeps the reply on
  // one line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string reply_envelope(const nlohmann::json& id, const CommandAnswer& answer) {
  if (answer.ok)
    return "{\"id\":" + dump(id) + ",\"ok\":true,\"value\":" + dump(answer.value) + "}";
  // Wrapping the error in a json value adds its quotes and escapes.
  return "{\"id\":" + dump(id) + ",\"ok\":false,\"error\":" + dump(nlohmann::json(answer.error)) +
         "}";
}

}  // namespace tavrisol
