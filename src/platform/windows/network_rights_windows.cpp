/*
 * Checks whether this process runs elevated by reading the elevation field of its own access
 * token.
 */
#include <windows.h>

#include "../os_error.hpp"
#include "../platform_services.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {
namespace {

class WindowsNetworkRights final : public NetworkRights {
 public:
  Expected<void, std::string> check() override;
};

}  // namespace

Expected<void, std::string> WindowsNetworkRights::check() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return unexpected("cannot read the process token: " + last_os_error().text());
  }
  // Owns the handle from here on, so the returns below need no CloseHandle.
  UniqueWinHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return unexpected("cannot read the process token: " + last_os_error().text());
  }
  // Under UAC an administrator's ordinary process is not elevated, so membership of the group
  // alone does not pass.
  if (!elevation.TokenIsElevated) return unexpected(std::string("not running as administrator"));
  return {};
}

std::unique_ptr<NetworkRights> make_network_rights() {
  return std::make_unique<WindowsNetworkRights>();
}

}  // namespace tavrisol::platform
