// The arguments of the commands, declared once per command and checked in one place.
// Each command takes one parameter type, a struct whose members are its arguments; its
// argument list names each member's key:
//
//   struct PingArguments { std::string host; std::uint16_t port = 0; };
//   constexpr auto kPing = arguments(argument("host", &PingArguments::host),
//                                    argument("port", &PingArguments::port));
//
// A member's type gives the argument's type: std::string text, bool a flag, std::uint16_t
// a port, double a number; std::optional of one of these is an argument that may be
// absent. check() reads the keys in the declared order and stops at the first failure,
// whose text names the command and the key and says what was wrong.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"

namespace tavrisol {

enum class ArgumentType { text, flag, port, number };

// "text", "bool", "port", "number": the names the command list prints.
std::string_view type_name(ArgumentType type);

struct ArgumentSpec {
  std::string_view name;
  ArgumentType type;
  bool optional;
};

using ArgumentValue = std::variant<std::string, bool, std::uint16_t, double>;

// The value of the argument `spec` describes in `args`: nothing when an optional one is
// absent.
//   text: a JSON string, passed on unchanged;
//   flag: a JSON boolean;
//   port: a JSON integer from 0 to 65535, written without a decimal point or exponent;
//   number: any JSON number.
Expected<std::optional<ArgumentValue>, std::string> check_argument(std::string_view command,
                                                                   const nlohmann::json& args,
                                                                   const ArgumentSpec& spec);

namespace detail {

// The argument type of a member type.
template <class T>
constexpr ArgumentType argument_type() {
  if constexpr (std::is_same_v<T, std::string>) {
    return ArgumentType::text;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ArgumentType::flag;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return ArgumentType::port;
  } else {
    static_assert(std::is_same_v<T, double>, "an argument is text, bool, a port or a number");
    return ArgumentType::number;
  }
}

template <class T>
struct OptionalArgument : std::false_type {
  using value_type = T;
};
template <class T>
struct OptionalArgument<std::optional<T>> : std::true_type {
  using value_type = T;
};

}  // namespace detail

template <class Params, class Member>
struct ArgumentField {
  ArgumentSpec spec;
  Member Params::*member;
};

template <class Params, class Member>
constexpr ArgumentField<Params, Member> argument(std::string_view name, Member Params::*member) {
  using Value = typename detail::OptionalArgument<Member>::value_type;
  return {{name, detail::argument_type<Value>(), detail::OptionalArgument<Member>::value}, member};
}

template <class Params, class... Members>
struct ArgumentList {
  using Parameters = Params;

  std::tuple<ArgumentField<Params, Members>...> fields;
  std::array<ArgumentSpec, sizeof...(Members)> specs;

  Expected<Params, std::string> check(std::string_view command, const nlohmann::json& args) const {
    Params params{};
    std::string failure;
    const auto take = [&](const auto& field) {
      auto value = check_argument(command, args, field.spec);
      if (!value) {
        failure = std::move(value.error());
        return false;
      }
      if (*value) {
        using Member = std::remove_reference_t<decltype(params.*field.member)>;
        using Value = typename detail::OptionalArgument<Member>::value_type;
        params.*field.member = std::get<Value>(std::move(**value));
      }
      return true;
    };
    const bool passed =
        std::apply([&](const auto&... each) { return (take(each) && ...); }, fields);
    if (!passed) return unexpected(std::move(failure));
    return params;
  }
};

template <class Params, class... Members>
constexpr ArgumentList<Params, Members...> arguments(ArgumentField<Params, Members>... fields) {
  return {{fields...}, {fields.spec...}};
}

// The parameter type of a command without arguments.
struct NoArguments {};
inline constexpr ArgumentList<NoArguments> kNoArguments{};

}  // namespace tavrisol
