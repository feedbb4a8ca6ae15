// Children are started with posix_spawn: the calling thread never runs code between fork
// and exec, and every descriptor above standard error is closed in the child (asio's
// sockets are not close-on-exec). Children are reaped by their own pid only; SIGCHLD is
// left alone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "../process.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace tavrisol::platform {
namespace {

// Takes a status that waitpid filled in and sets one field: an exit with 3 gives code 3, a death
// by SIGKILL gives signal 9.
ExitStatus decode_wait_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = static_cast<std::int32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Waits for `pid`, retrying on interruption.
Expected<ExitStatus, OsError> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return decode_wait_status(status);
    if (errno != EINTR) return unexpected(last_os_error());
  }
}

// Owns the action list so that each return path frees it. Copying is deleted because two owners
// would destroy the same list.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Returns the read end first, the write end second. With O_CLOEXEC, a program that another thread
// executes meanwhile does not keep a write end open and delay end of file.
Expected<std::pair<UniqueFd, UniqueFd>, OsError> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return unexpected(last_os_error());
  return std::pair<UniqueFd, UniqueFd>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The pointers borrow from `program` and `args`, which must outlive the spawn call. The two extra
// slots hold the program name and the closing null: two arguments give four entries.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a bare hang-up, which is how a closed write end may
      // show.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors, so a finished pipe stops waking the loop while the
        // other is still read. EINTR and EAGAIN leave the pipe open for another round.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

// Blocks until both pipes reach their end and the child is reaped. A nonzero exit is still a
// successful result, reported in `status`; errors mean that the pipes, the spawn or the wait
// failed.
Expected<CommandOutput, OsError> run_hidden_command(std::string_view program,
                                                    const std::vector<std::string>& args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return unexpected(err_pipe.error());

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe->second.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe->second.get(), STDERR_FILENO);
  // Actions run in the order added: closing from 3 up must follow the dup2 calls, which still need
  // the pipe descriptors.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  const std::string name(program);
  auto argv = argv_of(name, args);
  pid_t pid = 0;
  // Searches PATH for a name without a slash. The error number is the return value, not errno.
  int rc = posix_spawnp(&pid, name.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return unexpected(os_error(rc));
  // The parent's write ends must go before draining; while they are open the pipes never reach end
  // of file.
  out_pipe->second.reset();
  err_pipe->second.reset();

  CommandOutput output;
  // Drained before the wait, since a child blocked on a full pipe would never exit.
  drain(out_pipe->first.get(), err_pipe->first.get(), output.stdout_bytes, output.stderr_bytes);
  auto status = wait_for(pid);
  if (!status) return unexpected(status.error());
  output.status = *status;
  return output;
}

Expected<ChildProcess, OsError> start_hidden_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const EnvironmentAdditions& extra_env,
    const std::optional<std::filesystem::path>& working_dir) {
  // The child's environment: ours, with the additions replacing same-named entries.
  std::map<std::string, std::string> added(extra_env.begin(), extra_env.end());
  std::vector<std::string> env_storage;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    // "PATH=/bin" gives "PATH"; an entry without "=" counts as a name in full.
    auto name = item.substr(0, item.find('='));
    if (!added.count(std::string(name))) env_storage.emplace_back(item);
  }
  for (const auto& [name, value] : extra_env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Taken only once env_storage is complete, because its growth could move the strings and leave
  // these pointers dangling.
  for (auto& item : env_storage) envp.push_back(item.data());
  envp.push_back(nullptr);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Runs before the program is executed, so a relative program path is resolved from the new
  // directory.
  if (working_dir) posix_spawn_file_actions_addchdir_np(actions.get(), working_dir->c_str());
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  const std::string path = program.string();
  auto argv = argv_of(path, args);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (rc != 0) return unexpected(os_error(rc));

  ChildProcess child;
  child.native_ = pid;
  child.id_ = pid;
  return child;
}

// Nothing to release: native_ holds a plain pid here, not a kernel handle.
void ChildProcess::close_native() noexcept {}

// An empty optional means the child is still running, an error that it could not be asked about.
Expected<std::optional<ExitStatus>, OsError> ChildProcess::try_wait() {
  // Once reaped, the pid may belong to another process, so the stored status answers every later
  // call.
  if (ended_) return ended_;
  if (native_ == kNone) return unexpected(os_error(ECHILD));
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(static_cast<pid_t>(native_), &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return unexpected(last_os_error());
  if (rc == 0) return std::optional<ExitStatus>{};
  ended_ = decode_wait_status(status);
  return ended_;
}

// Does nothing for a child already reaped or never started. Otherwise it blocks until the child is
// reaped, which also keeps it from staying a zombie.
Expected<void, OsError> ChildProcess::terminate_and_wait() {
  if (ended_ || native_ == kNone) return {};
  // What follows is our own doing, not the child's: the watch must not report it.
  stop_watch();
  const auto pid = static_cast<pid_t>(native_);
  Expected<void, OsError> result;
  if (::kill(pid, SIGKILL) != 0) result = unexpected(last_os_error());
  auto status = wait_for(pid);
  if (status) {
    // Stored even when the kill failed, so that try_wait does not wait for this pid again. The
    // first error is the one returned.
    ended_ = *status;
  } else if (result) {
    result = unexpected(status.error());
  }
  return result;
}

}  // namespace tavrisol::platform

namespace tavrisol::platform {

// A thread that sleeps in poll() on the child's pidfd (readable once the child has ended,
// reaped or not, and never confused with a later process of the same pid) and on an
// eventfd that ends the watch. It never reaps: try_wait stays the one place that does.
struct ChildProcess::ExitWatch {
  UniqueFd pidfd;
  UniqueFd stop;
  std::mutex mutex;
  bool stopped = false;
  std::function<void()> ended;
  std::thread thread;
};

Expected<void, OsError> ChildProcess::watch(std::function<void()> ended) {
  // One watch at a time: a second call is refused until stop_watch has cleared the first.
  if (native_ == kNone || watch_) return unexpected(os_error(EINVAL));
  auto state = std::make_shared<ExitWatch>();
  state->pidfd =
      UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(native_), 0)));
  if (!state->pidfd) return unexpected(last_os_error());
  state->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!state->stop) return unexpected(last_os_error());
  state->ended = std::move(ended);
  state->thread = std::thread([state] {
    pollfd fds[2] = {{state->pidfd.get(), POLLIN, 0}, {state->stop.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    std::function<void()> call;
    {
      std::lock_guard guard(state->mutex);
      // A stop wins even if the child has ended too. If poll failed, revents is still 0 and
      // nothing is called.
      if (!state->stopped && fds[0].revents != 0) call = std::move(state->ended);
    }
    // Called outside the lock, because the callback may itself call stop_watch, which takes the
    // same mutex.
    if (call) call();
  });
  watch_ = std::move(state);
  return {};
}

// When called from another thread, this returns only after a callback in progress has finished, so
// the caller must not hold a lock that the callback needs.
void ChildProcess::stop_watch() noexcept {
  if (!watch_) return;
  {
    std::lock_guard guard(watch_->mutex);
    // Set before the wake-up, so the thread finds it however poll returns.
    watch_->stopped = true;
  }
  // An eventfd takes an 8-byte count, and any nonzero one makes it readable and ends the poll.
  const std::uint64_t one = 1;
  (void)!::write(watch_->stop.get(), &one, sizeof one);
  // A thread cannot join itself, hence the separate branch for a stop made inside the callback.
  if (watch_->thread.joinable() && watch_->thread.get_id() != std::this_thread::get_id()) {
    watch_->thread.join();
  } else if (watch_->thread.joinable()) {
    watch_->thread.detach();  // ended from its own call: the thread is about to return
  }
  watch_.reset();
}

}  // namespace tavrisol::platform
