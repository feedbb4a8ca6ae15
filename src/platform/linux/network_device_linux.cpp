#include <net/if.h>

#include <string>

#include "../network_device.hpp"

namespace tavrisol::platform {

bool network_device_present(std::string_view name) {
  if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string_view::npos) {
    return false;
  }
  return ::if_nametoindex(std::string(name).c_str()) != 0;
}

}  // namespace tavrisol::platform
