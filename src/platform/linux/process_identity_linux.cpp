// Identities from /proc: the start time is the 22nd field of /proc/<pid>/stat (clock ticks
// after boot), the program the target of /proc/<pid>/exe, else (another user's process to a
// caller without CAP_SYS_PTRACE, such as the helper in its confined unit) the first argument
// of /proc/<pid>/cmdline. A process is ended through a pidfd taken before its identity is
// checked, so the signal cannot reach a process that took the id over in between.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "../process_identity.hpp"
#include "unique_fd.hpp"

namespace tavrisol::platform {
namespace {

namespace fs = std::filesystem;

struct StatFields {
  char state = '?';
  std::uint64_t start_time = 0;
};

// The state and the start time; nothing when there is no such process.
std::optional<StatFields> read_stat(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything, ")" included.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  StatFields stat;
  std::string skip;
  fields >> stat.state;  // field 3
  for (int field = 4; field < 22 && fields; ++field) fields >> skip;
  if (!(fields >> stat.start_time)) return std::nullopt;
  return stat;
}

fs::path read_image(std::int64_t pid) {
  std::error_code error;
  fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? fs::path() : image;
}

fs::path read_command(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first, '\0')) return {};
  fs::path command(first);
  return command.is_absolute() ? command : fs::path();
}

bool alive(const StatFields& stat) { return stat.state != 'Z' && stat.state != 'X'; }

}  // namespace

std::optional<ProcessIdentity> process_identity(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = read_stat(pid);
  if (!stat || !alive(*stat)) return std::nullopt;
  return ProcessIdentity{pid, stat->start_time, read_image(pid), read_command(pid)};
}

ProcessIdentity own_process_identity() {
  return process_identity(::getpid()).value_or(ProcessIdentity{::getpid(), 0, {}});
}

bool same_program(const fs::path& image, const std::vector<fs::path>& programs) {
  if (image.empty()) return false;
  // A program file replaced or removed since the process started it (a package upgrade)
  // reads "<path> (deleted)"; the start time still names the process.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = image.native();
  const fs::path live = text.ends_with(kDeleted)
                            ? fs::path(text.substr(0, text.size() - kDeleted.size()))
                            : fs::path();
  for (const auto& program : programs) {
    if (program.empty()) continue;
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(program, error);
    const fs::path& wanted = error ? program : resolved;
    if (image == wanted || (!live.empty() && live == wanted)) return true;
  }
  return false;
}

Expected<EndOutcome, OsError> end_process_if_same(std::int64_t pid, std::uint64_t start_time,
                                                  const std::vector<fs::path>& programs,
                                                  std::chrono::milliseconds limit) {
  if (pid <= 0 || pid == ::getpid()) return EndOutcome::other_process;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) {
    if (errno == ESRCH) return EndOutcome::not_running;
    return unexpected(last_os_error());
  }
  // The pidfd holds the process that had the id when it was opened; checked from here on.
  const auto identity = process_identity(pid);
  if (!identity) return EndOutcome::not_running;
  if (identity->start_time != start_time || !same_program(identity->program(), programs)) {
    return EndOutcome::other_process;
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return EndOutcome::ended;
    return unexpected(last_os_error());
  }
  // Readable once the process has ended (whether or not its parent has collected it).
  pollfd fd{pidfd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready > 0) return EndOutcome::ended;
    if (ready == 0) return unexpected(os_error(ETIMEDOUT));
    if (errno != EINTR) return unexpected(last_os_error());
  }
}

}  // namespace tavrisol::platform
