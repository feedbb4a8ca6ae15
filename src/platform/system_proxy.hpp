// The current user's system proxy setting, pointed at the engine's local HTTP port or
// switched off. Errors are the exact texts the commands answer.
#pragma once

#include <string>

#include "expected.hpp"

namespace tavrisol::platform {

Expected<void, std::string> enable_system_proxy();
Expected<void, std::string> disable_system_proxy();

}  // namespace tavrisol::platform
