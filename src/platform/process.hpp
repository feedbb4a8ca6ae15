// Outside programs: console tools run to their end, and long-running children owned by a
// value that ends them when it is released. Neither shows a console window on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "os_error.hpp"

namespace tavrisol::platform {

// How a child ended. `code` is absent when the child was ended by a signal (POSIX only).
struct ExitStatus {
  std::optional<std::int32_t> code;
  int signal = 0;
};

struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  ExitStatus status;
};

// Runs `program` (a bare name: on Windows the tool of that name in the system folder only,
// see system_tool_path; elsewhere found by the platform's usual program search) with `args`,
// standard input empty, both output streams captured, and blocks the calling thread until
// it has ended.
Expected<CommandOutput, OsError> run_hidden_command(std::string_view program,
                                                    const std::vector<std::string>& args);

#if defined(_WIN32)
// Windows: the full path that a bare tool name runs from: "<system folder>\<name>.exe"
// (GetSystemDirectoryW), never another folder; ERROR_FILE_NOT_FOUND when it is not there.
// A path with a folder is given back as it is.
Expected<std::filesystem::path, OsError> system_tool_path(std::string_view name);
#endif

using EnvironmentAdditions = std::vector<std::pair<std::string, std::string>>;

// A long-running child the core owns. Releasing it ends the process at once and waits for
// it, unless it has already been seen to end.
class Child {
 public:
  virtual ~Child() = default;
  virtual std::int64_t id() const = 0;
  // Its status once it has ended, nothing while it runs.
  virtual Expected<std::optional<ExitStatus>, OsError> try_wait() = 0;
  // Ends it at once and waits; nothing for a child already seen to end.
  virtual Expected<void, OsError> terminate_and_wait() = 0;
  // Calls `ended` once, from another thread, when the child ends by itself (never for an
  // end brought about by terminate_and_wait or the release). It only tells; try_wait then
  // gives the status. One watch per child.
  virtual Expected<void, OsError> watch(std::function<void()> ended) = 0;
};

// A running child process. Releasing the value (destruction, or assignment over it) ends
// the process at once and waits for it, unless it has already been seen to end.
class ChildProcess final : public Child {
 public:
  ChildProcess() = default;
  ~ChildProcess() override;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool valid() const { return native_ != kNone; }
  std::int64_t id() const override { return id_; }

  // Asks, without waiting, whether the child has ended: its status once it has, nothing
  // while it runs.
  Expected<std::optional<ExitStatus>, OsError> try_wait() override;

  // Ends the child at once (no request to shut down first) and waits until it has ended.
  // Does nothing for a child already seen to end.
  Expected<void, OsError> terminate_and_wait() override;

  // Calls `ended` once, on a thread of the platform's, when the child ends by itself. It is
  // not called for an end that terminate_and_wait or the release brought about, nor after
  // them; the call only tells, try_wait then reads the status. One watch per child.
  Expected<void, OsError> watch(std::function<void()> ended) override;

 private:
  friend Expected<ChildProcess, OsError> start_hidden_process(
      const std::filesystem::path&, const std::vector<std::string>&, const EnvironmentAdditions&,
      const std::optional<std::filesystem::path>&);
  static constexpr std::intptr_t kNone = -1;

  // Ends a child not yet seen to end, then gives up the OS's reference to it.
  void release() noexcept;
  // The per-OS part of release: frees what `native_` holds (nothing on POSIX).
  void close_native() noexcept;
  // Ends the watch, if any, and waits until its call (if one is running) has returned.
  void stop_watch() noexcept;

  std::intptr_t native_ = kNone;  // pid on POSIX, process HANDLE on Windows
  std::int64_t id_ = 0;
  std::optional<ExitStatus> ended_;
  // Per OS: what a running watch holds (a pidfd and a thread; a registered wait).
  struct ExitWatch;
  std::shared_ptr<ExitWatch> watch_;
};

// Starts `program` (a full path) in the background: `args` as its argument list, `extra_env`
// added to the inherited environment, `working_dir` as its folder when given. Standard input
// is inherited, both output streams go to the null device, and no other descriptor or
// handle of ours is inherited. Returns as soon as the process exists.
Expected<ChildProcess, OsError> start_hidden_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const EnvironmentAdditions& extra_env, const std::optional<std::filesystem::path>& working_dir);

}  // namespace tavrisol::platform
