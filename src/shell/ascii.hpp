// Small ASCII helpers of the shell's pure parts.
#pragma once

#include <cctype>
#include <string_view>

namespace tavrisol::shell {

// True when `text` begins with `lower_prefix` (given in lower case), ignoring ASCII case.
inline bool starts_with_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace tavrisol::shell
