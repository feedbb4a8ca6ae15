// Whole-file writes for files that hold the user's secrets.
#pragma once

#include <filesystem>
#include <string_view>

#include "expected.hpp"
#include "os_error.hpp"

namespace tavrisol::platform {

// Writes `bytes` to `path`, replacing any earlier file. On POSIX the new file is readable
// and writable by its owner only (mode 0600) from its creation on: it is written under a
// temporary name in the same folder and renamed over `path`, so a reader sees the old
// content or the new, never a part.
Expected<void, OsError> write_private_file(const std::filesystem::path& path,
                                           std::string_view bytes);

}  // namespace tavrisol::platform
