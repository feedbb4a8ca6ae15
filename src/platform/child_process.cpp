// The parts of ChildProcess that are the same on every OS: ownership moves with the value,
// and releasing it ends a child still running. The launcher and the tool runner of every
// OS, on the per-OS start_hidden_process and run_hidden_command.
#include "platform_services.hpp"
#include "process.hpp"

namespace tavrisol::platform {
namespace {

class HiddenLauncher final : public ProcessLauncher {
 public:
  Expected<std::unique_ptr<Child>, OsError> start(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const EnvironmentAdditions& extra_env,
      const std::optional<std::filesystem::path>& working_dir) override {
    auto process = start_hidden_process(program, args, extra_env, working_dir);
    if (!process) return unexpected(process.error());
    return std::unique_ptr<Child>(std::make_unique<ChildProcess>(std::move(*process)));
  }
};

class HiddenCommands final : public CommandRunner {
 public:
  Expected<CommandOutput, OsError> run(std::string_view program,
                                       const std::vector<std::string>& args) override {
    return run_hidden_command(program, args);
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> make_process_launcher() {
  return std::make_unique<HiddenLauncher>();
}

std::unique_ptr<CommandRunner> make_command_runner() { return std::make_unique<HiddenCommands>(); }

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : native_(std::exchange(other.native_, kNone)),
      id_(std::exchange(other.id_, 0)),
      ended_(std::exchange(other.ended_, std::nullopt)),
      watch_(std::move(other.watch_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    native_ = std::exchange(other.native_, kNone);
    id_ = std::exchange(other.id_, 0);
    ended_ = std::exchange(other.ended_, std::nullopt);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

void ChildProcess::release() noexcept {
  if (native_ == kNone) return;
  stop_watch();
  (void)terminate_and_wait();
  close_native();
  native_ = kNone;
}

}  // namespace tavrisol::platform
