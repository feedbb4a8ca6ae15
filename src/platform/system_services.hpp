// The real services, built on the per-OS free functions of this folder. Shared by each
// OS's make_platform_services(); includes no OS header.
#pragma once

#include "platform_services.hpp"

namespace tavrisol::platform {

// The services with the system's folders.
PlatformServices system_services();

}  // namespace tavrisol::platform
