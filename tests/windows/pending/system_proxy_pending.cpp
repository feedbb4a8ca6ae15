// Stand-in until the Windows system proxy switch is in the tree.
#include "platform/system_proxy.hpp"

namespace tavrisol::platform {

Expected<void, std::string> enable_system_proxy() {
  return unexpected(std::string("System proxy switch is not available yet"));
}

Expected<void, std::string> disable_system_proxy() {
  return unexpected(std::string("System proxy switch is not available yet"));
}

}  // namespace tavrisol::platform
