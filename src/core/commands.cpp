#include "commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>

#include "command_args.hpp"

namespace tavrisol {
namespace {

CommandAnswer from(const Expected<void, std::string>& outcome) {
  return outcome ? CommandAnswer::success() : CommandAnswer::failure(outcome.error());
}

asio::awaitable<CommandAnswer> vpn_connect(CommandCall& call) {
  auto config = text_argument(call.name, call.args, "configJson");
  if (!config) co_return CommandAnswer::failure(config.error());
  // Optional: false leaves the user's system proxy setting alone in proxy mode.
  auto system_proxy = optional_bool_argument(call.name, call.args, "systemProxy", true);
  if (!system_proxy) co_return CommandAnswer::failure(system_proxy.error());
  ConnectOptions options;
  options.system_proxy = *system_proxy;
  // Optional: the kill switch's value for this connection; absent keeps the last one.
  if (call.args.is_object() && call.args.contains("killSwitch")) {
    auto kill_switch = bool_argument(call.name, call.args, "killSwitch");
    if (!kill_switch) co_return CommandAnswer::failure(kill_switch.error());
    options.kill_switch = *kill_switch;
  }
  TunnelManager& manager = *co_await call.manager();
  co_return from(co_await manager.connect(std::move(*config), options));
}

asio::awaitable<CommandAnswer> vpn_disconnect(CommandCall& call) {
  TunnelManager& manager = *co_await call.manager();
  co_await manager.disconnect();
  co_return CommandAnswer::success();
}

asio::awaitable<CommandAnswer> vpn_get_status(CommandCall& call) {
  TunnelManager& manager = *co_await call.manager();
  co_return CommandAnswer::success(std::string(to_wire(co_await manager.status())));
}

asio::awaitable<CommandAnswer> vpn_get_stats(CommandCall& call) {
  TunnelManager& manager = *co_await call.manager();
  co_return CommandAnswer::success(to_json_value(co_await manager.stats()));
}

asio::awaitable<CommandAnswer> vpn_ping(CommandCall& call) {
  auto host = text_argument(call.name, call.args, "host");
  if (!host) co_return CommandAnswer::failure(host.error());
  auto port = port_argument(call.name, call.args, "port");
  if (!port) co_return CommandAnswer::failure(port.error());
  // The lock puts the ping behind the tunnel commands sent before it; the probe runs after
  // the lock has been given back, so a host that does not answer holds up no other command.
  TunnelManager& manager = *co_await call.manager();
  const LatencyProbe probe = manager.latency_probe;
  const std::chrono::milliseconds limit = manager.timings.ping_limit;
  call.release_manager();
  auto latency = co_await ping_host(probe, std::move(*host), *port, limit);
  if (!latency) co_return CommandAnswer::failure(latency.error());
  co_return CommandAnswer::success(*latency);
}

// The user's own setting is kept by the one keeper that the connect and disconnect use too.
asio::awaitable<CommandAnswer> proxy_enable(CommandCall& call) {
  ProxyKeeper* keeper = call.proxy();
  if (!keeper) co_return CommandAnswer::failure(call.name + ": internal error");
  co_return from(keeper->enable());
}

asio::awaitable<CommandAnswer> proxy_disable(CommandCall& call) {
  ProxyKeeper* keeper = call.proxy();
  if (!keeper) co_return CommandAnswer::failure(call.name + ": internal error");
  co_return from(keeper->disable());
}

asio::awaitable<CommandAnswer> autostart_get(CommandCall& call) {
  auto registered = call.platform().autostart->registered();
  if (!registered) co_return CommandAnswer::failure(registered.error());
  co_return CommandAnswer::success(*registered);
}

asio::awaitable<CommandAnswer> autostart_set(CommandCall& call) {
  auto enabled = bool_argument(call.name, call.args, "enabled");
  if (!enabled) co_return CommandAnswer::failure(enabled.error());
  co_return from(call.platform().autostart->set(*enabled));
}

// The kill switch as the settings row shows it: its value, whether traffic is being
// blocked now (the tunnel dropped with the switch on), and a note when this process may
// not change the firewall (the switch then only keeps the proxy closed).
nlohmann::ordered_json kill_switch_state(const TunnelManager& manager) {
  const LeakGuardSession& guard = manager.leak_guard();
  return {{"enabled", guard.kill_switch()},
          {"blocking", guard.blocking() || manager.proxy_held_closed()},
          {"rightsNote", guard.rights_note()}};
}

asio::awaitable<CommandAnswer> kill_switch_get(CommandCall& call) {
  TunnelManager& manager = *co_await call.manager();
  co_return CommandAnswer::success(kill_switch_state(manager));
}

// Takes effect at once: while connected the rules follow the new value.
asio::awaitable<CommandAnswer> kill_switch_set(CommandCall& call) {
  auto enabled = bool_argument(call.name, call.args, "enabled");
  if (!enabled) co_return CommandAnswer::failure(enabled.error());
  TunnelManager& manager = *co_await call.manager();
  if (auto refused = manager.leak_guard().set_kill_switch(*enabled)) {
    // Without the rights the proxy-mode part still holds; the note says the rest.
    if (manager.leak_guard().rights_note().empty()) co_return CommandAnswer::failure(*refused);
  }
  co_return CommandAnswer::success(kill_switch_state(manager));
}

constexpr std::array<CommandSpec, 11> kCommands{{
    {"vpn_connect", true, vpn_connect},
    {"vpn_disconnect", true, vpn_disconnect},
    {"vpn_get_status", true, vpn_get_status},
    {"vpn_get_stats", true, vpn_get_stats},
    {"vpn_ping", true, vpn_ping},
    {"proxy_enable", false, proxy_enable},
    {"proxy_disable", false, proxy_disable},
    {"autostart_get", false, autostart_get},
    {"autostart_set", false, autostart_set},
    {"kill_switch_get", true, kill_switch_get},
    {"kill_switch_set", true, kill_switch_set},
}};

// Runs one call and answers it exactly once; nothing escapes as an exception. A command
// that took the manager lock answers before the lock is given back.
asio::awaitable<void> answer_command(std::string name, nlohmann::json args, CommandTarget target,
                                     AnswerCallback answer) {
  bool answered = false;
  const AnswerCallback once = [&](CommandAnswer result) {
    if (answered) return;
    answered = true;
    answer(std::move(result));
  };
  try {
    const CommandSpec* spec = find_command(name);
    if (!spec) {
      once(CommandAnswer::failure(no_such_command_text(name)));
    } else if (spec->takes_manager_lock && !target.state) {
      // Arguments in declared order: "state" first, then the keys.
      once(CommandAnswer::failure(name + ": missing argument \"state\""));
    } else if (!spec->takes_manager_lock && !target.platform) {
      once(CommandAnswer::failure(name + ": internal error"));
    } else {
      CommandCall call(name, args, target);
      once(co_await spec->handler(call));
    }
  } catch (const std::exception& failure) {
    once(CommandAnswer::failure(failure.what()));
  } catch (...) {
    once(CommandAnswer::failure(name + ": internal error"));
  }
  once(CommandAnswer::failure(name + ": internal error"));
}

}  // namespace

asio::awaitable<TunnelManager*> CommandCall::manager() {
  if (!guard_) guard_.emplace(co_await target_.state->lock());
  co_return (**guard_).get();
}

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [name](const CommandSpec& spec) { return spec.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

std::string no_such_command_text(std::string_view name) {
  return "Unknown command: no command named \"" + std::string(name) + "\" exists";
}

asio::awaitable<CommandAnswer> run_command(std::string name, nlohmann::json args,
                                           CommandTarget target) {
  CommandAnswer answer = CommandAnswer::failure(name + ": internal error");
  co_await answer_command(std::move(name), std::move(args), std::move(target),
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
                 answer_command(std::string(name), std::move(args), target_,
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
