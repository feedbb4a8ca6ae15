#include "../platform_services.hpp"
#include "../system_services.hpp"
#include "helper_tunnel_windows.hpp"
#include "wide_text.hpp"

namespace tavrisol::platform {

PlatformServices make_platform_services() {
  PlatformServices services = system_services();
  services.full_system = std::make_unique<HelperServiceTunnel>();
  return services;
}

std::string path_argument(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace tavrisol::platform
