/*
 * Tells whether a network interface of a given name exists by asking the system for its index,
 * where 0 means none.
 */
#include <net/if.h>

#include <string>

#include "../platform_services.hpp"

namespace tavrisol::platform {
namespace {

class LinuxNetworkDevices final : public NetworkDevices {
 public:
  bool present(std::string_view name) override;
};

}  // namespace

bool LinuxNetworkDevices::present(std::string_view name) {
  // IF_NAMESIZE counts the terminating zero, so 15 characters is the longest name on Linux. An
  // embedded zero would cut the name short and match another interface.
  if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string_view::npos) {
    return false;
  }
  return ::if_nametoindex(std::string(name).c_str()) != 0;
}

std::unique_ptr<NetworkDevices> make_network_devices() {
  return std::make_unique<LinuxNetworkDevices>();
}

}  // namespace tavrisol::platform
