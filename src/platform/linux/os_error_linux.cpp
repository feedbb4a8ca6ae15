#include <cerrno>
#include <cstring>

#include "../os_error.hpp"

namespace tavrisol::platform {

OsError os_error(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return OsError{code, message ? message : "Unknown error"};
}

OsError last_os_error() { return os_error(errno); }

}  // namespace tavrisol::platform
