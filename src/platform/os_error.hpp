// The platform error text: the system's message for a code, then " (os error N)".
#pragma once

#include <string>

namespace tavrisol::platform {

struct OsError {
  int code = 0;
  // The system's own message for the code, without the code.
  std::string message;

  // "<message> (os error <code>)"
  std::string text() const;
};

// The error for a system error code (errno on Linux, GetLastError/LSTATUS on Windows).
OsError os_error(int code);

// The error of the last failed system call on this thread.
OsError last_os_error();

}  // namespace tavrisol::platform
