#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "../network_device.hpp"
#include "wide_text.hpp"

namespace tavrisol::platform {

bool network_device_present(std::string_view name) {
  if (name.empty()) return false;
  const std::wstring alias = widen(name);
  NET_LUID luid{};
  return ConvertInterfaceAliasToLuid(alias.c_str(), &luid) == NO_ERROR;
}

}  // namespace tavrisol::platform
