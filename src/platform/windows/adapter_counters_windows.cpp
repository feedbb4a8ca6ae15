// The adapter's counters from the IP Helper: its alias to its LUID
// (ConvertInterfaceAliasToLuid), then its row (GetIfEntry2). No program is started.
// The order matters: the interface rows are declared only after ws2ipdef.h.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>

#include <string>

#include "../adapter_counters.hpp"
#include "../platform_services.hpp"
#include "wide_text.hpp"

namespace tavrisol::platform {

Expected<std::string, OsError> read_interface_counters(std::string_view alias) {
  const std::wstring name = widen(alias);
  NET_LUID luid{};
  // No interface of that alias: ERROR_INVALID_PARAMETER (or not found).
  if (ConvertInterfaceAliasToLuid(name.c_str(), &luid) != NO_ERROR) return std::string("0|0");
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = luid;
  const DWORD status = GetIfEntry2(&row);
  if (status == ERROR_FILE_NOT_FOUND) return std::string("0|0");  // gone meanwhile
  if (status != NO_ERROR) return unexpected(os_error(static_cast<int>(status)));
  return std::to_string(row.InOctets) + "|" + std::to_string(row.OutOctets);
}

namespace {

class WindowsAdapterCounters final : public AdapterCounters {
 public:
  Expected<std::string, OsError> read() override { return read_interface_counters(kAdapterName); }
};

}  // namespace

std::unique_ptr<AdapterCounters> make_adapter_counters() {
  return std::make_unique<WindowsAdapterCounters>();
}

}  // namespace tavrisol::platform
