#include "command_args.hpp"

namespace tavrisol {
namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A short rendering of the offending value for the failure text. An array or an object
// is named by its type only: printing it would walk all of it.
std::string shown(const nlohmann::json& value) {
  if (value.is_structured()) return value.type_name();
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return std::string(value.type_name()) + " " + text;
}

// The reader keeps numbers written with a point or an exponent as floating point.
bool is_port(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 65535;
  if (!value.is_number_integer()) return false;
  const auto n = value.get<std::int64_t>();
  return n >= 0 && n <= 65535;
}

// What a value of the type must be, after "must be ".
std::string_view expectation(ArgumentType type) {
  switch (type) {
    case ArgumentType::text: return "a string";
    case ArgumentType::flag: return "true or false";
    case ArgumentType::port: return "an integer from 0 to 65535";
    case ArgumentType::number: return "a number";
  }
  return "";
}

std::optional<ArgumentValue> value_of(ArgumentType type, const nlohmann::json& value) {
  switch (type) {
    case ArgumentType::text:
      if (value.is_string()) return value.get<std::string>();
      break;
    case ArgumentType::flag:
      if (value.is_boolean()) return value.get<bool>();
      break;
    case ArgumentType::port:
      if (is_port(value)) return static_cast<std::uint16_t>(value.get<std::int64_t>());
      break;
    case ArgumentType::number:
      if (value.is_number()) return value.get<double>();
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view type_name(ArgumentType type) {
  switch (type) {
    case ArgumentType::text: return "text";
    case ArgumentType::flag: return "bool";
    case ArgumentType::port: return "port";
    case ArgumentType::number: return "number";
  }
  return "";
}

Expected<std::optional<ArgumentValue>, std::string> check_argument(std::string_view command,
                                                                   const nlohmann::json& args,
                                                                   const ArgumentSpec& spec) {
  const std::string key(spec.name);
  const auto* value = member(args, key);
  if (!value) {
    if (spec.optional) return std::optional<ArgumentValue>();
    return unexpected(std::string(command) + ": missing argument \"" + key + "\"");
  }
  auto checked = value_of(spec.type, *value);
  if (!checked) {
    return unexpected(std::string(command) + ": argument \"" + key + "\" must be " +
                      std::string(expectation(spec.type)) + ", got " + shown(*value));
  }
  return checked;
}

}  // namespace tavrisol
