// Processes this run did not start itself, such as the children a crashed run left behind:
// who runs under an id now, and ending one only while it is still the very process that
// was recorded. An id alone is not enough: the system gives ids out again, so the start
// time and the program file are checked as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "expected.hpp"
#include "os_error.hpp"

namespace tavrisol::platform {

struct ProcessIdentity {
  std::int64_t pid = 0;
  // When the process started, in the system's own unit (Linux: clock ticks after boot, the
  // 22nd field of /proc/<pid>/stat; Windows: the creation time as a FILETIME). With the id
  // it names one process for as long as the machine runs.
  std::uint64_t start_time = 0;
  // The program file it runs; empty when the system does not say (another user's process,
  // to a caller without CAP_SYS_PTRACE).
  std::filesystem::path image;
  // The program its command line names when that is an absolute path (Linux: the first
  // argument in /proc/<pid>/cmdline, which any user may read); empty otherwise. The process
  // sets it itself, so it stands in for the image only where that is not given.
  std::filesystem::path command{};

  // The image, else the command line's program.
  const std::filesystem::path& program() const { return image.empty() ? command : image; }
};

// Who runs under `pid` now; nothing when no live process has that id.
std::optional<ProcessIdentity> process_identity(std::int64_t pid);

// This process.
ProcessIdentity own_process_identity();

enum class EndOutcome {
  ended,          // it was the recorded process; it has been ended
  not_running,    // no live process has that id
  other_process,  // the id belongs to another process now (start time or program differ)
};

// Ends `pid` at once (no request to shut down first) only when it started at `start_time`
// and runs one of `programs` (its program(), compared as resolved paths; on Windows without
// regard to case), then waits at most `limit` for it to be gone. The process need not be
// our child.
Expected<EndOutcome, OsError> end_process_if_same(
    std::int64_t pid, std::uint64_t start_time, const std::vector<std::filesystem::path>& programs,
    std::chrono::milliseconds limit);

// Whether `image` is one of `programs`, by the rules of end_process_if_same.
bool same_program(const std::filesystem::path& image,
                  const std::vector<std::filesystem::path>& programs);

}  // namespace tavrisol::platform
