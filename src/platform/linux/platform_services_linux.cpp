#include "../platform_services.hpp"
#include "../system_services.hpp"
#include "helper_tunnel_linux.hpp"

namespace tavrisol::platform {

PlatformServices make_platform_services() {
  PlatformServices services = system_services(RoutingFamily::linux_ip);
  services.full_system = std::make_unique<HelperTunnel>();
  return services;
}

std::string path_argument(const std::filesystem::path& path) { return path.string(); }

}  // namespace tavrisol::platform
