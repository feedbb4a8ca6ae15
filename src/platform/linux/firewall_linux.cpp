// The firewall through the `nft` tool: a rule set is the input of `nft -f -`, which nft
// applies as one transaction. Our rules live in one table of our own, so nothing of
// anyone else's is read or changed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../firewall.hpp"
#include "../os_error.hpp"

extern char** environ;

namespace tavrisol::platform {
namespace {

constexpr int kCapNetAdmin = 12;  // <linux/capability.h>
// nft answers within milliseconds; a tool stuck for longer is ended.
constexpr auto kToolLimit = std::chrono::seconds(10);

// Where nft is looked for: the usual places of system tools first, so a user's PATH
// cannot put another program in its place, then PATH.
std::string nft_program() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "nft";
}

// Runs `nft -f -` with `script` on its standard input. Returns nft's error output (or the
// reason it could not run) on failure.
Expected<void, OsError> run_nft(const std::string& script) {
  // The input is a socket rather than a pipe, so a write after nft has gone fails with
  // EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in this process.
  int input[2], errors[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    return unexpected(last_os_error());
  }
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    const auto error = last_os_error();
    ::close(input[0]);
    ::close(input[1]);
    return unexpected(error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string program = nft_program();
  std::string flag = "-f", from_stdin = "-";
  char* argv[] = {const_cast<char*>(program.c_str()), flag.data(), from_stdin.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(errors[1]);
  if (spawned != 0) {
    ::close(input[1]);
    ::close(errors[0]);
    return unexpected(prefixed("nft: ", os_error(spawned)));
  }

  for (size_t written = 0; written < script.size();) {
    const ssize_t n =
        ::send(input[1], script.data() + written, script.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nft has gone; its exit status tells why
    written += static_cast<size_t>(n);
  }
  ::close(input[1]);

  std::string error_text;
  const auto deadline = std::chrono::steady_clock::now() + kToolLimit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd wait_for{errors[0], POLLIN, 0};
    const int ready = ::poll(&wait_for, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(errors[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (error_text.size() < 64 * 1024) error_text.append(buffer, static_cast<size_t>(n));
  }
  ::close(errors[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(prefixed("nft: ", last_os_error()));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!error_text.empty() && (error_text.back() == '\n' || error_text.back() == ' ')) {
    error_text.pop_back();
  }
  if (error_text.empty()) {
    error_text = WIFEXITED(status) ? "nft exited with code " + std::to_string(WEXITSTATUS(status))
                                   : "nft was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return unexpected(text_error(std::move(error_text)));
}

std::string removal_script() { return "table inet tavrisol\ndelete table inet tavrisol\n"; }

class NftFirewall final : public Firewall {
 public:
  bool has_rights() const override {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("CapEff:", 0) != 0) continue;
      std::istringstream value(line.substr(7));
      unsigned long long mask = 0;
      value >> std::hex >> mask;
      return !value.fail() && (mask >> kCapNetAdmin & 1) != 0;
    }
    return false;
  }

  Expected<void, OsError> apply(const FirewallRules& rules) override {
    if (rules.nft_script.empty()) return remove();
    return run_nft(rules.nft_script);
  }

  Expected<void, OsError> remove() override { return run_nft(removal_script()); }
};

}  // namespace

std::unique_ptr<Firewall> make_system_firewall() { return std::make_unique<NftFirewall>(); }

}  // namespace tavrisol::platform
