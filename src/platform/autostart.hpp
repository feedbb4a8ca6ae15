// Linux: where the start-at-login entry lives (the registration itself is Autostart,
// platform_services.hpp).
#pragma once

#include <filesystem>
#include <optional>

namespace tavrisol::platform {

// $XDG_CONFIG_HOME, else ~/.config, joined with autostart/app.tavrisol.vpn.desktop; nothing
// when the home folder is unknown.
std::optional<std::filesystem::path> autostart_entry_path();

}  // namespace tavrisol::platform
