#include "../platform_services.hpp"
#include "../system_services.hpp"

namespace tavrisol::platform {

PlatformServices make_platform_services() { return system_services(RoutingFamily::linux_ip); }

std::string path_argument(const std::filesystem::path& path) { return path.string(); }

}  // namespace tavrisol::platform
