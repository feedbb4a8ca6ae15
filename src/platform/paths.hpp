// Where the program's resources and the user's data live on this platform.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrisol::platform {

// The folder that holds the running program's file (its resources sit in "resources"
// beside it); nothing when it cannot be determined.
std::optional<std::filesystem::path> program_dir();

// The folder whose "resources" holds the outside programs: the program's folder, or on
// Linux the package's lib folder when installed (see choose_resource_dir). Nothing when the
// program's folder cannot be determined.
std::optional<std::filesystem::path> resource_dir();

// The Linux choice of the resource folder for a program in `program_folder`: that folder
// when it has "resources"; else "<program_folder>/../lib/tavrisol" when that has
// "resources" (an installed build); else the program's folder. `exists` tells whether a
// folder exists.
std::filesystem::path choose_resource_dir(
    const std::filesystem::path& program_folder,
    const std::function<bool(const std::filesystem::path&)>& exists);

// The per-user data folder of the application with `identifier`: roaming AppData on
// Windows, $XDG_DATA_HOME (default ~/.local/share, the home folder taken from $HOME or else
// the password database) on Linux, joined with the identifier.
// Nothing when the user's folders cannot be determined.
std::optional<std::filesystem::path> user_data_dir(const std::string& identifier);

// The per-user folder for what belongs to this machine and must not travel with a roaming
// profile (the crash journal's process ids): local AppData on Windows, the same folder as
// user_data_dir on Linux, joined with the identifier.
std::optional<std::filesystem::path> machine_data_dir(const std::string& identifier);

}  // namespace tavrisol::platform
