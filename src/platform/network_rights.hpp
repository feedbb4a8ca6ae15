// Whether this process may change the machine's network: create the virtual adapter and
// change the routing table. Linux: CAP_NET_ADMIN in the effective set; Windows: an
// elevated (administrator) token. Asked before full-system mode is tried at all.
#pragma once

#include <string>

#include "expected.hpp"

namespace tavrisol::platform {

// Nothing when the rights are there; otherwise why not, as a short text for a progress line
// ("no CAP_NET_ADMIN", "not running as administrator").
Expected<void, std::string> check_network_rights();

}  // namespace tavrisol::platform
