// Identities through a process handle: the creation time from GetProcessTimes, the program
// from QueryFullProcessImageNameW. The handle is taken before the identity is checked and
// the same handle is terminated, so an id given out again in between cannot be hit.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <system_error>

#include "../process_identity.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {
namespace {

namespace fs = std::filesystem;

// Joins the FILETIME halves into one number: high 1 and low 2 give 0x100000002. A time that cannot
// be read gives 0.
std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

fs::path image_of(HANDLE process) {
  // Holds the longest path Windows allows, so no retry is needed; the call sets size to the length
  // without the terminator.
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return {};
  buffer.resize(size);
  return fs::path(buffer);
}

// A process handle is signalled once the process ends, so a zero wait that times out means it
// still runs. The handle needs SYNCHRONIZE access.
bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// Brings paths to one form for comparison without regard to case: C:\A\..\B.EXE becomes c:\b.exe.
std::wstring folded(const fs::path& path) {
  std::wstring text = path.lexically_normal().wstring();
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

}  // namespace

std::optional<ProcessIdentity> process_identity(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  UniqueWinHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // An ended process can still be opened while another handle to it exists, so opening it does not
  // prove that it runs.
  if (!process || !running(process.get())) return std::nullopt;
  return ProcessIdentity{pid, creation_time(process.get()), image_of(process.get())};
}

ProcessIdentity own_process_identity() {
  const auto pid = static_cast<std::int64_t>(GetCurrentProcessId());
  return process_identity(pid).value_or(ProcessIdentity{pid, 0, {}});
}

bool same_program(const fs::path& image, const std::vector<fs::path>& programs) {
  if (image.empty()) return false;
  const std::wstring wanted = folded(image);
  for (const auto& program : programs) {
    if (program.empty()) continue;
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(program, error);
    // A path that cannot be resolved is compared as it was given.
    if (folded(error ? program : resolved) == wanted) return true;
  }
  return false;
}

Expected<EndOutcome, OsError> end_process_if_same(std::int64_t pid, std::uint64_t start_time,
                                                  const std::vector<fs::path>& programs,
                                                  std::chrono::milliseconds limit) {
  if (pid <= 0 || pid == static_cast<std::int64_t>(GetCurrentProcessId())) {
    return EndOutcome::other_process;
  }
  UniqueWinHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                  static_cast<DWORD>(pid)));
  if (!process) {
    const DWORD code = GetLastError();
    // OpenProcess gives this error for an id that no process has.
    if (code == ERROR_INVALID_PARAMETER) return EndOutcome::not_running;
    return unexpected(os_error(static_cast<int>(code)));
  }
  if (!running(process.get())) return EndOutcome::not_running;
  // The start time tells apart a later process with the same id; the image must also be one of the
  // given programs.
  if (creation_time(process.get()) != start_time ||
      !same_program(image_of(process.get()), programs)) {
    return EndOutcome::other_process;
  }
  if (!TerminateProcess(process.get(), 1)) return unexpected(last_os_error());
  // A negative limit becomes 0 instead of wrapping to a huge wait.
  const auto wait = static_cast<DWORD>(std::max<long long>(0, limit.count()));
  // TerminateProcess returns before the process is gone, so success is reported only once the
  // handle is signalled.
  if (WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0) {
    return unexpected(os_error(WAIT_TIMEOUT));
  }
  return EndOutcome::ended;
}

}  // namespace tavrisol::platform
