// Whether a network device of a given name exists now, such as the virtual adapter that the
// adapter program creates. Linux: an interface of that name in this network namespace;
// Windows: an interface with that alias. A quick local question, safe to ask often.
#pragma once

#include <string_view>

namespace tavrisol::platform {

bool network_device_present(std::string_view name);

}  // namespace tavrisol::platform
