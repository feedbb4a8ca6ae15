// The command surface: the commands the interface may call, as one table of
// {name, takes the manager lock, argument list, handler}, and the task that runs each call
// on the runtime's workers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_answer.hpp"
#include "command_args.hpp"
#include "platform/platform_services.hpp"
#include "proxy_keeper.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {

using AnswerCallback = std::function<void(CommandAnswer)>;

// What the commands run against: the managed state (null before start-up has made it),
// the platform the lock-free commands use, and the system proxy switch (the manager's own
// keeper, reached without the manager lock).
struct CommandTarget {
  ManagedState state;
  std::shared_ptr<platform::PlatformServices> platform;
  std::shared_ptr<ProxyKeeper> proxy;
};

// One call as its handler sees it.
class CommandCall {
 public:
  CommandCall(const std::string& name, const nlohmann::json& args, const CommandTarget& target)
      : name(name), args(args), target_(target) {}

  const std::string& name;
  const nlohmann::json& args;
  platform::PlatformServices& platform() const { return *target_.platform; }
  // Null when the target was made without one.
  ProxyKeeper* proxy() const { return target_.proxy.get(); }

  // Waits for the manager lock and gives the manager. The lock is held until the answer
  // has been handed over, so a call queued behind this one is never answered first.
  asio::awaitable<TunnelManager*> manager();
  // Gives the lock back before the answer, for the rest of a call that needs nothing of the
  // manager (vpn_ping's network wait); a call queued behind it may then answer first.
  void release_manager() { guard_.reset(); }

 private:
  const CommandTarget& target_;
  std::optional<ManagerLock::Guard> guard_;
};

struct CommandSpec {
  std::string_view name;
  // The runner refuses the call when there is no managed state; the handler takes the lock
  // itself once its arguments have passed their checks, and holds it until it has answered
  // (vpn_ping only until its probe starts).
  bool takes_manager_lock;
  // In the order they are checked.
  std::span<const ArgumentSpec> arguments;
  // Checks the arguments (command_args.hpp), then runs the command's body with them.
  asio::awaitable<CommandAnswer> (*handler)(CommandCall& call);
};

// Every command, in the order the interface's documentation lists them.
std::span<const CommandSpec> command_table();

// The table as `tavrisol-cmd --list-commands --json` prints it, one object per command:
//   {"name": "vpn_ping", "managerLock": true,
//    "arguments": [{"name": "host", "type": "text", "optional": false}, ...]}
nlohmann::ordered_json command_table_json();

const CommandSpec* find_command(std::string_view name);
bool is_command_name(std::string_view name);

// The answer to a name that is none of the table's.
std::string no_such_command_text(std::string_view name);

// Runs one call to its answer: the argument checks in declared order ("state" first for a
// command that takes the manager lock), then the body. Never throws; a failure of any kind
// becomes a failure answer.
asio::awaitable<CommandAnswer> run_command(std::string name, nlohmann::json args,
                                           CommandTarget target);

class CommandSurface {
 public:
  CommandSurface(asio::any_io_executor executor, CommandTarget target)
      : executor_(std::move(executor)), target_(std::move(target)) {}

  // Routes one call. A known name starts one task on the runtime and returns true at once;
  // the task calls `answer` exactly once, on a worker thread; a tunnel command calls it
  // before giving the manager lock back, so calls queued behind it are answered after
  // it (vpn_ping gives it back before its probe). An unknown name starts nothing: `answer` is
  // called at once with no_such_command_text, and false is returned.
  bool dispatch(std::string_view name, nlohmann::json args, AnswerCallback answer);

  const CommandTarget& target() const { return target_; }

 private:
  asio::any_io_executor executor_;
  CommandTarget target_;
};

}  // namespace tavrisol
