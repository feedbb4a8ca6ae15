#include "commands.hpp"

#include <algorithm>
#include <exception>

#include <asio/co_spawn.hpp>

#include "command_args.hpp"
#include "platform/system_proxy.hpp"

namespace tavrisol {
namespace {

const std::string kNull = "null";

CommandAnswer from(const Expected<void, std::string>& outcome) {
  return outcome ? CommandAnswer::success(kNull) : CommandAnswer::failure(outcome.error());
}

asio::awaitable<CommandAnswer> run_locked(const std::string& name, const nlohmann::json& args,
                                          ManagedState state) {
  // Arguments in declared order: "state" first, then the keys.
  if (!state) co_return CommandAnswer::failure(name + ": missing argument \"state\"");

  if (name == "vpn_connect") {
    auto config = text_argument(name, args, "configJson");
    if (!config) co_return CommandAnswer::failure(config.error());
    auto manager = co_await state->lock();
    co_return from(co_await (*manager)->connect(std::move(*config)));
  }
  if (name == "vpn_ping") {
    auto host = text_argument(name, args, "host");
    if (!host) co_return CommandAnswer::failure(host.error());
    auto port = port_argument(name, args, "port");
    if (!port) co_return CommandAnswer::failure(port.error());
    auto manager = co_await state->lock();
    auto latency = co_await (*manager)->ping(std::move(*host), *port);
    if (!latency) co_return CommandAnswer::failure(latency.error());
    co_return CommandAnswer::success(std::to_string(*latency));
  }

  auto manager = co_await state->lock();
  if (name == "vpn_disconnect") {
    co_await (*manager)->disconnect();
    co_return CommandAnswer::success(kNull);
  }
  if (name == "vpn_get_status") {
    const TunnelStatus status = co_await (*manager)->status();
    co_return CommandAnswer::success("\"" + std::string(to_wire(status)) + "\"");
  }
  // vpn_get_stats
  co_return CommandAnswer::success(to_json_text(co_await (*manager)->stats()));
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
  try {
    if (name == "proxy_enable") co_return from(platform::enable_system_proxy());
    if (name == "proxy_disable") co_return from(platform::disable_system_proxy());
    if (!is_command_name(name)) co_return CommandAnswer::failure(no_such_command_text(name));
    co_return co_await run_locked(name, args, std::move(state));
  } catch (const std::exception& failure) {
    co_return CommandAnswer::failure(failure.what());
  } catch (...) {
    co_return CommandAnswer::failure(name + ": internal error");
  }
}

bool CommandSurface::dispatch(std::string_view name, nlohmann::json args,
                              AnswerCallback answer) {
  if (!is_command_name(name)) {
    answer(CommandAnswer::failure(no_such_command_text(name)));
    return false;
  }
  asio::co_spawn(executor_, run_command(std::string(name), std::move(args), state_),
                 [answer = std::move(answer)](std::exception_ptr failure, CommandAnswer result) {
                   if (failure) result = CommandAnswer::failure("internal error");
                   answer(std::move(result));
                 });
  return true;
}

}  // namespace tavrisol
