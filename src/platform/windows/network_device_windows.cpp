/*
 * Tells whether Windows knows a network interface by the given alias, by trying to convert that
 * alias to a LUID.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "../platform_services.hpp"
#include "wide_text.hpp"

namespace tavrisol::platform {
namespace {

class WindowsNetworkDevices final : public NetworkDevices {
 public:
  bool present(std::string_view name) override;
};

}  // namespace

bool WindowsNetworkDevices::present(std::string_view name) {
  if (name.empty()) return false;
  const std::wstring alias = widen(name);
  NET_LUID luid{};
  // Only success matters and the LUID is dropped; an error of whatever kind reads as not present.
  return ConvertInterfaceAliasToLuid(alias.c_str(), &luid) == NO_ERROR;
}

std::unique_ptr<NetworkDevices> make_network_devices() {
  return std::make_unique<WindowsNetworkDevices>();
}

}  // namespace tavrisol::platform
