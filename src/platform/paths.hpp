// Where the program's resources and the user's data live on this platform.
#pragma once

#include <filesystem>
#include <optional>

namespace tavrisol::platform {

// The folder that holds the running program's file (its resources sit in "resources"
// beside it); nothing when it cannot be determined.
std::optional<std::filesystem::path> program_dir();

// The per-user data folder of the application with `identifier`: roaming AppData on
// Windows, $XDG_DATA_HOME (default ~/.local/share) on Linux, joined with the identifier.
// Nothing when the user's folders cannot be determined.
std::optional<std::filesystem::path> user_data_dir(const std::string& identifier);

}  // namespace tavrisol::platform
