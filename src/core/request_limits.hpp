// Bounds on the JSON texts that reach the core from outside (a bridge request, a
// tavrisol-cmd line, an engine configuration), checked before they are parsed: a value
// nested a hundred thousand levels deep would exhaust the stack of whatever walks it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrisol {

inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr std::size_t kMaxRequestBytes = 4u << 20;
inline constexpr std::size_t kMaxEngineConfigBytes = 4u << 20;

// The end of the failure text of a request over the limits; each channel puts its own
// "malformed" prefix before it.
inline constexpr char kRequestOverLimitsText[] =
    "nested deeper than 128 levels or longer than 4 MiB";

// False when the text is longer than `max_bytes` or its arrays and objects nest deeper
// than `max_depth` (brackets inside strings do not count). Says nothing about whether the
// text is valid JSON.
bool json_within_limits(std::string_view text, std::size_t max_depth, std::size_t max_bytes);

}  // namespace tavrisol
