#include "../platform_services.hpp"
#include "../system_services.hpp"
#include "wide_text.hpp"

namespace tavrisol::platform {

PlatformServices make_platform_services() { return system_services(); }

std::string path_argument(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace tavrisol::platform
