// The start-at-login registration of the running program: on Windows the HKCU
// ...\CurrentVersion\Run value "Tavrisol", on Linux the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/app.tavrisol.vpn.desktop. Both start the program with the
// start-hidden argument. Errors are the exact texts the commands answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "expected.hpp"

namespace tavrisol::platform {

Expected<bool, std::string> autostart_registered();

// Registers the running program (true) or removes the registration (false). Removing
// what is not there succeeds.
Expected<void, std::string> set_autostart(bool enabled);

// Linux: where the autostart entry lives ($XDG_CONFIG_HOME, else ~/.config, joined with
// autostart/app.tavrisol.vpn.desktop); nothing when the home folder is unknown.
std::optional<std::filesystem::path> autostart_entry_path();

}  // namespace tavrisol::platform
