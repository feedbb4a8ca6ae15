#include "commands.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>

#include "command_args.hpp"
#include "platform/system_proxy.hpp"

namespace tavrisol {
namespace {

const std::string kNull = "null";

CommandAnswer from(const Expected<void, std::string>& outcome) {
  return outcome ? CommandAnswer::success(kNull) : CommandAnswer::failure(outcome.error());
}

// A tunnel command hands its answer over while it still holds the manager lock, so a call
// queued behind it (a status query behind a connect) is never answered first.
asio::awaitable<void> run_locked(const std::string& name, const nlohmann::json& args,
                                 ManagedState state, const AnswerCallback& answer) {
  // Arguments in declared order: "state" first, then the keys.
  if (!state) {
    answer(CommandAnswer::failure(name + ": missing argument \"state\""));
    co_return;
  }

  if (name == "vpn_connect") {
    auto config = text_argument(name, args, "configJson");
    if (!config) {
      answer(CommandAnswer::failure(config.error()));
      co_return;
    }
    auto manager = co_await state->lock();
    answer(from(co_await (*manager)->connect(std::move(*config))));
    co_return;
  }
  if (name == "vpn_ping") {
    auto host = text_argument(name, args, "host");
    if (!host) {
      answer(CommandAnswer::failure(host.error()));
      co_return;
    }
    auto port = port_argument(name, args, "port");
    if (!port) {
      answer(CommandAnswer::failure(port.error()));
      co_return;
    }
    auto manager = co_await state->lock();
    auto latency = co_await (*manager)->ping(std::move(*host), *port);
    answer(latency ? CommandAnswer::success(std::to_string(*latency))
                   : CommandAnswer::failure(latency.error()));
    co_return;
  }

  auto manager = co_await state->lock();
  if (name == "vpn_disconnect") {
    co_await (*manager)->disconnect();
    answer(CommandAnswer::success(kNull));
  } else if (name == "vpn_get_status") {
    const TunnelStatus status = co_await (*manager)->status();
    answer(CommandAnswer::success("\"" + std::string(to_wire(status)) + "\""));
  } else {  // vpn_get_stats
    answer(CommandAnswer::success(to_json_text(co_await (*manager)->stats())));
  }
}

// Runs one call and answers it exactly once; nothing escapes as an exception.
asio::awaitable<void> answer_command(std::string name, nlohmann::json args, ManagedState state,
                                     AnswerCallback answer) {
  bool answered = false;
  const AnswerCallback once = [&](CommandAnswer result) {
    if (answered) return;
    answered = true;
    answer(std::move(result));
  };
  try {
    if (name == "proxy_enable") {
      once(from(platform::enable_system_proxy()));
    } else if (name == "proxy_disable") {
      once(from(platform::disable_system_proxy()));
    } else if (!is_command_name(name)) {
      once(CommandAnswer::failure(no_such_command_text(name)));
    } else {
      co_await run_locked(name, args, std::move(state), once);
    }
  } catch (const std::exception& failure) {
    once(CommandAnswer::failure(failure.what()));
  } catch (...) {
    once(CommandAnswer::failure(name + ": internal error"));
  }
  once(CommandAnswer::failure(name + ": internal error"));
}

}  // namespace

bool is_command_name(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

std::string no_such_command_text(std::string_view name) {
  return "Unknown command: no command named \"" + std::string(name) + "\" exists";
}

asio::awaitable<CommandAnswer> run_command(std::string name, nlohmann::json args,
                                           ManagedState state) {
  CommandAnswer answer = CommandAnswer::failure(name + ": internal error");
  co_await answer_command(std::move(name), std::move(args), std::move(state),
                          [&answer](CommandAnswer result) { answer = std::move(result); });
  co_return answer;
}

bool CommandSurface::dispatch(std::string_view name, nlohmann::json args, AnswerCallback answer) {
  if (!is_command_name(name)) {
    answer(CommandAnswer::failure(no_such_command_text(name)));
    return false;
  }
  // Shared with the completion handler, which answers only if the task ended without it.
  auto pending = std::make_shared<AnswerCallback>(std::move(answer));
  asio::co_spawn(executor_,
                 answer_command(std::string(name), std::move(args), state_,
                                [pending](CommandAnswer result) {
                                  if (auto callback = std::exchange(*pending, nullptr)) {
                                    callback(std::move(result));
                                  }
                                }),
                 [pending](std::exception_ptr) {
                   if (auto callback = std::exchange(*pending, nullptr)) {
                     callback(CommandAnswer::failure("internal error"));
                   }
                 });
  return true;
}

}  // namespace tavrisol
