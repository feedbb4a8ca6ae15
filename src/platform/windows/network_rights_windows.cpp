#include <windows.h>

#include "../network_rights.hpp"
#include "../os_error.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {

Expected<void, std::string> check_network_rights() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return unexpected("cannot read the process token: " + last_os_error().text());
  }
  UniqueWinHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return unexpected("cannot read the process token: " + last_os_error().text());
  }
  if (!elevation.TokenIsElevated) return unexpected(std::string("not running as administrator"));
  return {};
}

}  // namespace tavrisol::platform
