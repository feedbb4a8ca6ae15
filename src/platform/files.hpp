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

// Creates `path` and its missing parents. On POSIX the folder is then its owner's alone
// (mode 0700), whoever created it. Failing to create it is not an error here: the writes
// into it report that.
void create_private_folder(const std::filesystem::path& path);

}  // namespace tavrisol::platform
