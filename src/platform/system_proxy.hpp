// Linux: whether the settings store would keep the proxy setting (the switch itself is
// SystemProxy, platform_services.hpp).
#pragma once

#include <string>
#include <string_view>

namespace tavrisol::platform {

// Why the GSettings store of type `backend_type` that GLib picked would not keep the proxy
// setting, or empty when it would. Where no real store is installed, GLib may fall back to
// its in-memory one (GMemorySettingsBackend): writes succeed and are lost with the process,
// unless that store was asked for by name (`requested`, the GSETTINGS_BACKEND variable, is
// "memory").
std::string settings_store_problem(std::string_view backend_type, const char* requested);

}  // namespace tavrisol::platform
