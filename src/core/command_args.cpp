#include "command_args.hpp"

namespace tavrisol {
namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string missing(std::string_view command, std::string_view key) {
  return std::string(command) + ": missing argument \"" + std::string(key) + "\"";
}

// A short rendering of the offending value for the failure text. An array or an object
// is named by its type only: printing it would walk all of it.
std::string shown(const nlohmann::json& value) {
  if (value.is_structured()) return value.type_name();
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return std::string(value.type_name()) + " " + text;
}

}  // namespace

Expected<std::string, std::string> text_argument(std::string_view command,
                                                 const nlohmann::json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (!value) return unexpected(missing(command, key));
  if (!value->is_string()) {
    return unexpected(std::string(command) + ": argument \"" + std::string(key) +
                      "\" must be a string, got " + shown(*value));
  }
  return value->get<std::string>();
}

Expected<std::uint16_t, std::string> port_argument(std::string_view command,
                                                   const nlohmann::json& args,
                                                   std::string_view key) {
  const auto* value = member(args, key);
  if (!value) return unexpected(missing(command, key));
  // The reader keeps numbers written with a point or an exponent as floating point.
  bool in_range = false;
  if (value->is_number_unsigned()) {
    in_range = value->get<std::uint64_t>() <= 65535;
  } else if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    in_range = n >= 0 && n <= 65535;
  }
  if (!in_range) {
    return unexpected(std::string(command) + ": argument \"" + std::string(key) +
                      "\" must be an integer from 0 to 65535, got " + shown(*value));
  }
  return static_cast<std::uint16_t>(value->get<std::int64_t>());
}

Expected<bool, std::string> bool_argument(std::string_view command, const nlohmann::json& args,
                                          std::string_view key) {
  const auto* value = member(args, key);
  if (!value) return unexpected(missing(command, key));
  if (!value->is_boolean()) {
    return unexpected(std::string(command) + ": argument \"" + std::string(key) +
                      "\" must be true or false, got " + shown(*value));
  }
  return value->get<bool>();
}

Expected<bool, std::string> optional_bool_argument(std::string_view command,
                                                   const nlohmann::json& args, std::string_view key,
                                                   bool fallback) {
  if (!member(args, key)) return fallback;
  return bool_argument(command, args, key);
}

}  // namespace tavrisol
