// The current user's system proxy setting, pointed at the engine's local HTTP port or
// switched off, and read and written back as a whole (ProxySnapshot) so that the user's own
// setting survives our switch. Errors are the exact texts the commands answer: reading, and
// opening the settings to write them back, fail as enable and disable do when they cannot
// open them ("Registry error: ..."); a write of the restore fails with
// "Failed to disable proxy: ...".
#pragma once

#include <string>
#include <string_view>

#include "expected.hpp"
#include "proxy_snapshot.hpp"

namespace tavrisol::platform {

Expected<void, std::string> enable_system_proxy();
Expected<void, std::string> disable_system_proxy();
Expected<ProxySnapshot, std::string> save_system_proxy();
Expected<void, std::string> restore_system_proxy(const ProxySnapshot& snapshot);

// Linux: why the GSettings store of type `backend_type` that GLib picked would not keep the
// proxy setting, or empty when it would. Where no real store is installed, GLib may fall
// back to its in-memory one (GMemorySettingsBackend): writes succeed and are lost with the
// process, unless that store was asked for by name (`requested`, the GSETTINGS_BACKEND
// variable, is "memory").
std::string settings_store_problem(std::string_view backend_type, const char* requested);

}  // namespace tavrisol::platform
