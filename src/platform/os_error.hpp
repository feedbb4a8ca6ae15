// The one error of the platform: a system error code with its message, or (code 0) a
// failure that has no code, such as a tool's or a settings store's, whose message is the
// whole text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "expected.hpp"

namespace tavrisol::platform {

struct OsError {
  // errno on Linux, GetLastError/LSTATUS on Windows; 0 when the failure has no system code.
  int code = 0;
  // The system's own message for the code, without the code; with no code, the whole text.
  std::string message;

  // "<message> (os error <code>)", or the message alone when there is no code.
  std::string text() const;
};

// The error for a system error code (errno on Linux, GetLastError/LSTATUS on Windows).
OsError os_error(int code);

// The error of the last failed system call on this thread.
OsError last_os_error();

// `error` with `prefix` before its message: "<prefix><message> (os error <code>)".
inline OsError prefixed(std::string_view prefix, OsError error) {
  error.message.insert(0, prefix);
  return error;
}

// A failure without a system code: `text` is what the error says.
inline OsError text_error(std::string text) { return OsError{0, std::move(text)}; }

// An outcome with its error as text, for the commands' answers.
inline Expected<void, std::string> as_text(const Expected<void, OsError>& outcome) {
  if (!outcome) return unexpected(outcome.error().text());
  return {};
}

}  // namespace tavrisol::platform
