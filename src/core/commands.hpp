// The command surface: the seven commands the interface may call, their argument checks,
// and the task that runs each call on the runtime's workers.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tunnel_manager.hpp"

namespace tavrisol {

inline constexpr std::array<std::string_view, 7> kCommandNames = {
    "vpn_connect", "vpn_disconnect", "vpn_get_status", "vpn_get_stats",
    "vpn_ping",    "proxy_enable",   "proxy_disable"};

// One answer: on success `value_json` is the result as JSON text ("null" when the command
// has no value); on failure `error` is the plain error text.
struct CommandAnswer {
  bool ok = false;
  std::string value_json;
  std::string error;

  static CommandAnswer success(std::string json) { return {true, std::move(json), {}}; }
  static CommandAnswer failure(std::string text) { return {false, {}, std::move(text)}; }
};

using AnswerCallback = std::function<void(CommandAnswer)>;

bool is_command_name(std::string_view name);

// The answer to a name that is none of the seven.
std::string no_such_command_text(std::string_view name);

// Runs one call to its answer: the argument checks in declared order, then the body, under
// the manager lock for the five tunnel commands. Never throws; a failure of any kind
// becomes a failure answer.
asio::awaitable<CommandAnswer> run_command(std::string name, nlohmann::json args,
                                           ManagedState state);

class CommandSurface {
 public:
  CommandSurface(asio::any_io_executor executor, ManagedState state)
      : executor_(std::move(executor)), state_(std::move(state)) {}

  // Routes one call. A known name starts one task on the runtime and returns true at once;
  // the task calls `answer` exactly once, on a worker thread; a tunnel command calls it
  // before giving the manager lock back, so calls queued behind it are answered after
  // it. An unknown name starts
  // nothing: `answer` is called at once with no_such_command_text, and false is returned.
  bool dispatch(std::string_view name, nlohmann::json args, AnswerCallback answer);

 private:
  asio::any_io_executor executor_;
  ManagedState state_;
};

}  // namespace tavrisol
