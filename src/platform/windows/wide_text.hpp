// UTF-8 <-> UTF-16 for the Windows facilities: the core speaks UTF-8, the wide Win32 API
// UTF-16. Invalid input never fails: it becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tavrisol::platform {

// UTF-8 to UTF-16; each invalid byte sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace tavrisol::platform
