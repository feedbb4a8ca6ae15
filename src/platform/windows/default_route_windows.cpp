// The IPv4 default routes from the IP Helper's routing table (GetIpForwardTable2), with their
// interfaces' metrics (GetAdaptersAddresses).
// The order matters: the routing rows are declared only after ws2ipdef.h.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "../default_route.hpp"
#include "../platform_services.hpp"

namespace tavrisol::platform {

namespace {

// The interfaces' IPv4 metrics by LUID, from GetAdaptersAddresses (Wine has no
// GetIpInterfaceEntry); empty when they cannot be read, so routes rank by their own metric.
class InterfaceMetrics {
 public:
  InterfaceMetrics() {
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 4; ++attempt) {
      buffer_.resize(size);
      const ULONG status = GetAdaptersAddresses(
          AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
          nullptr, first(), &size);
      if (status == ERROR_BUFFER_OVERFLOW) continue;
      if (status != NO_ERROR) buffer_.clear();
      return;
    }
    buffer_.clear();
  }

  unsigned long operator()(const NET_LUID& luid) const {
    for (auto* adapter = buffer_.empty() ? nullptr : first(); adapter; adapter = adapter->Next) {
      if (adapter->Luid.Value == luid.Value) return adapter->Ipv4Metric;
    }
    return 0;
  }

 private:
  IP_ADAPTER_ADDRESSES* first() const {
    return reinterpret_cast<IP_ADAPTER_ADDRESSES*>(const_cast<unsigned char*>(buffer_.data()));
  }
  std::vector<unsigned char> buffer_;
};

class WindowsGatewayReader final : public GatewayReader {
 public:
  Expected<std::string, OsError> read() override;
};

}  // namespace

Expected<std::string, OsError> WindowsGatewayReader::read() {
  const InterfaceMetrics interface_metric;
  MIB_IPFORWARD_TABLE2* table = nullptr;
  const DWORD status = GetIpForwardTable2(AF_INET, &table);
  if (status != NO_ERROR) return unexpected(os_error(static_cast<int>(status)));
  std::vector<DefaultRoute> routes;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 ||
        row.DestinationPrefix.Prefix.si_family != AF_INET) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    IN_ADDR next_hop = row.NextHop.Ipv4.sin_addr;
    if (!inet_ntop(AF_INET, &next_hop, text, sizeof text)) continue;
    routes.push_back({text, row.Metric, interface_metric(row.InterfaceLuid)});
  }
  FreeMibTable(table);
  return choose_default_gateway(routes);
}

std::unique_ptr<GatewayReader> make_gateway_reader() {
  return std::make_unique<WindowsGatewayReader>();
}

}  // namespace tavrisol::platform
