/*
 * Converts text between UTF-8 and UTF-16 with two system calls each way: the first, given no
 * output buffer, measures the result, and the second fills a string of that length.
 */
#include <windows.h>

#include <climits>

#include "wide_text.hpp"

namespace tavrisol::platform {

std::wstring widen(std::string_view utf8) {
  // The API takes an int length and fails on zero, so empty or larger input gives an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  // Without MB_ERR_INVALID_CHARS invalid sequences are replaced, never rejected.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (length <= 0) return {};
  // Lengths are explicit, so no terminator is counted or written.
  std::wstring result(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, result.data(), length);
  return result;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, result.data(), length, nullptr, nullptr);
  return result;
}

}  // namespace tavrisol::platform
