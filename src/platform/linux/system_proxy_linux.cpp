#include "../system_proxy.hpp"

namespace tavrisol::platform {

// The GSettings switch replaces these.
Expected<void, std::string> enable_system_proxy() {
  return unexpected(std::string("System proxy switch is not available yet"));
}

Expected<void, std::string> disable_system_proxy() {
  return unexpected(std::string("System proxy switch is not available yet"));
}

}  // namespace tavrisol::platform
