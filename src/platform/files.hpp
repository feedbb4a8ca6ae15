// Whole-file writes and reads for files that hold the user's secrets or the crash journal.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "expected.hpp"
#include "os_error.hpp"

namespace tavrisol::platform {

// Writes `bytes` to `path`, replacing any earlier file. On POSIX the new file is readable
// and writable by its owner only (mode 0600) from its creation on: it is written under a
// temporary name in the same folder, flushed to the disk and renamed over `path` (the
// folder flushed too), so a reader sees the old content or the new, never a part, even
// after a power cut.
Expected<void, OsError> write_private_file(const std::filesystem::path& path,
                                           std::string_view bytes);

// Appends `bytes` to the end of `path` in one write, creating the file when it is absent.
// On POSIX the file is readable and writable by its owner only (mode 0600) afterwards,
// whatever it was before, and a symbolic link in its place is refused.
Expected<void, OsError> append_private_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// Reads the whole of `path`, which must be a regular file of at most `limit` bytes; a
// symbolic link is not followed, and a FIFO or a device is refused without waiting on it.
// The error says what was found ("a symbolic link", "not a regular file", "larger than N
// bytes"; no code) or is the system's.
Expected<std::string, OsError> read_private_file(const std::filesystem::path& path,
                                                 std::size_t limit);

// Creates `path` and its missing parents. The folders below `base` (an ancestor of `path`,
// the user's own folder, whose own links are followed) are the program's: each is created
// or opened without following a symbolic link and made its owner's alone (POSIX: mode
// 0700); at a link, or anything that is not a folder, nothing further is created or
// changed. Failing to create it is not an error here: the writes into it report that.
void create_private_folder(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace tavrisol::platform
