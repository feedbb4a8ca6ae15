/*
 * Formats an error for display; code 2 appends " (os error 2)", code 0 nothing.
 */
#include "os_error.hpp"

namespace tavrisol::platform {

std::string OsError::text() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace tavrisol::platform
