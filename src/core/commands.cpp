#include "commands.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>

#include "engine_data_files.hpp"
#include "engine_readiness.hpp"
#include "log_sink.hpp"

namespace tavrisol {
namespace {

CommandAnswer from(const Expected<void, std::string>& outcome) {
  return outcome ? CommandAnswer::success() : CommandAnswer::failure(outcome.error());
}

struct ConnectArguments {
  std::string config_json;
  // False leaves the user's system proxy setting alone in proxy mode.
  std::optional<bool> system_proxy;
  // The kill switch's value for this connection; absent keeps the last one.
  std::optional<bool> kill_switch;
  // The local network and the Russian sites directly; absent is off.
  std::optional<bool> ru_direct;
};
constexpr auto kConnectArguments =
    arguments(argument("configJson", &ConnectArguments::config_json),
              argument("systemProxy", &ConnectArguments::system_proxy),
              argument("killSwitch", &ConnectArguments::kill_switch),
              argument("ruDirect", &ConnectArguments::ru_direct));

asio::awaitable<CommandAnswer> vpn_connect(CommandCall& call, ConnectArguments args) {
  ConnectOptions options;
  options.system_proxy = args.system_proxy.value_or(true);
  options.kill_switch = args.kill_switch;
  options.russia_direct = args.ru_direct.value_or(false);
  TunnelManager& manager = *co_await call.manager();
  co_return from(co_await manager.connect(std::move(args.config_json), options));
}

asio::awaitable<CommandAnswer> vpn_disconnect(CommandCall& call, NoArguments) {
  TunnelManager& manager = *co_await call.manager();
  co_await manager.disconnect();
  co_return CommandAnswer::success();
}

asio::awaitable<CommandAnswer> vpn_get_status(CommandCall& call, NoArguments) {
  TunnelManager& manager = *co_await call.manager();
  co_return CommandAnswer::success(std::string(to_wire(co_await manager.status())));
}

asio::awaitable<CommandAnswer> vpn_get_state(CommandCall& call, NoArguments) {
  TunnelManager& manager = *co_await call.manager();
  const TunnelManager::State state = co_await manager.state();
  nlohmann::ordered_json value = {{"status", to_wire(state.status)},
                                  {"mode", nullptr},
                                  {"kill_switch_blocking", state.kill_switch_blocking},
                                  {"last_error", nullptr}};
  if (state.mode) value["mode"] = to_wire(*state.mode);
  if (state.last_error) value["last_error"] = *state.last_error;
  co_return CommandAnswer::success(std::move(value));
}

asio::awaitable<CommandAnswer> vpn_get_stats(CommandCall& call, NoArguments) {
  TunnelManager& manager = *co_await call.manager();
  co_return CommandAnswer::success(to_json_value(co_await manager.stats()));
}

struct PingArguments {
  std::string host;
  std::uint16_t port = 0;
};
constexpr auto kPingArguments =
    arguments(argument("host", &PingArguments::host), argument("port", &PingArguments::port));

asio::awaitable<CommandAnswer> vpn_ping(CommandCall& call, PingArguments args) {
  // The lock puts the ping behind the tunnel commands sent before it; the probe runs after
  // the lock has been given back, so a host that does not answer holds up no other command.
  TunnelManager& manager = *co_await call.manager();
  const LatencyProbe probe = manager.latency_probe;
  const std::chrono::milliseconds limit = manager.timings.ping_limit;
  call.release_manager();
  auto latency = co_await ping_host(probe, std::move(args.host), args.port, limit);
  if (!latency) co_return CommandAnswer::failure(latency.error());
  co_return CommandAnswer::success(*latency);
}

// Whether the engine's data files (in the folder the engine is given) hold what the direct
// routes name. The lock only gives the folder; the files are read after it is given back.
asio::awaitable<CommandAnswer> engine_info(CommandCall& call, NoArguments) {
  TunnelManager& manager = *co_await call.manager();
  const std::filesystem::path folder = manager.engine_data_dir;
  call.release_manager();
  const EngineDataInfo info = read_engine_data_info(folder);
  co_return CommandAnswer::success(
      nlohmann::ordered_json{{"ru_geoip", info.ru_geoip}, {"ru_geosite", info.ru_geosite}});
}

// The user's own setting is kept by the one keeper that the connect and disconnect use too.
asio::awaitable<CommandAnswer> proxy_enable(CommandCall& call, NoArguments) {
  ProxyKeeper* keeper = call.proxy();
  if (!keeper) co_return CommandAnswer::failure(call.name + ": internal error");
  co_return from(keeper->enable());
}

asio::awaitable<CommandAnswer> proxy_disable(CommandCall& call, NoArguments) {
  ProxyKeeper* keeper = call.proxy();
  if (!keeper) co_return CommandAnswer::failure(call.name + ": internal error");
  co_return from(keeper->disable());
}

asio::awaitable<CommandAnswer> autostart_get(CommandCall& call, NoArguments) {
  auto registered = call.platform().autostart->registered();
  if (!registered) co_return CommandAnswer::failure(registered.error().text());
  co_return CommandAnswer::success(*registered);
}

struct EnabledArguments {
  bool enabled = false;
};
constexpr auto kEnabledArguments = arguments(argument("enabled", &EnabledArguments::enabled));

asio::awaitable<CommandAnswer> autostart_set(CommandCall& call, EnabledArguments args) {
  co_return from(platform::as_text(call.platform().autostart->set(args.enabled)));
}

// The kill switch as the settings row shows it: its value, whether traffic is being
// blocked now (the tunnel dropped with the switch on), and a note when this process may
// not change the firewall (the switch then only keeps the proxy closed).
nlohmann::ordered_json kill_switch_state(const TunnelManager& manager) {
  return {{"enabled", manager.leak_guard().kill_switch()},
          {"blocking", manager.kill_switch_blocking()},
          {"rightsNote", manager.kill_switch_note()}};
}

asio::awaitable<CommandAnswer> kill_switch_get(CommandCall& call, NoArguments) {
  TunnelManager& manager = *co_await call.manager();
  co_return CommandAnswer::success(kill_switch_state(manager));
}

// Whether full-system mode here goes through a helper service the user may install
// (Windows), and whether it is there to answer; its reason when not. The Settings page offers
// the install when it is missing.
nlohmann::ordered_json full_system_service_state(platform::PlatformServices& platform) {
  platform::FullSystemTunnel* helper = platform.full_system.get();
  const bool service = helper && !helper->runs_engine();
  const std::optional<std::string> missing = service ? helper->absent() : std::nullopt;
  return {{"service", service},
          {"available", service && !missing},
          {"reason", missing ? nlohmann::ordered_json(*missing) : nullptr}};
}

asio::awaitable<CommandAnswer> full_system_service_get(CommandCall& call, NoArguments) {
  co_return CommandAnswer::success(full_system_service_state(call.platform()));
}

// How long the user may look at the administrator prompt and the setup may run.
constexpr std::chrono::milliseconds kServiceSetupLimit = std::chrono::minutes(10);
// The service manager's start returns while the service is still starting: how long it is
// then given to answer.
constexpr std::chrono::milliseconds kServiceStartWait = std::chrono::seconds(15);

// Installs the helper service (one administrator prompt) and answers the service's state as
// full_system_service_get does. Takes no lock: the prompt may stay open for minutes.
asio::awaitable<CommandAnswer> full_system_service_install(CommandCall& call, NoArguments) {
  platform::ServiceInstaller* installer = call.platform().service_installer.get();
  if (!installer)
    co_return CommandAnswer::failure(
        "Full-system protection needs no service to be installed on this system");
  // One prompt at a time: a second press while it is open is refused, not queued.
  static std::atomic<bool> running{false};
  if (running.exchange(true))
    co_return CommandAnswer::failure("The service is already being installed");
  struct Done {
    ~Done() { running = false; }
  } done;
  // The setup runs on a thread of its own, so this worker is free while the prompt is open;
  // it ends by its limit.
  auto installed = std::async(std::launch::async,
                              [installer] { return installer->install(kServiceSetupLimit); });
  co_await wait_until_ready(
      [&]() -> asio::awaitable<bool> {
        co_return installed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      kServiceSetupLimit + std::chrono::minutes(1), std::chrono::milliseconds(100));
  const auto outcome = installed.get();
  if (!outcome) co_return CommandAnswer::failure(outcome.error());
  if (platform::FullSystemTunnel* helper = call.platform().full_system.get()) {
    co_await wait_until_ready([helper]() -> asio::awaitable<bool> { co_return !helper->absent(); },
                              kServiceStartWait, std::chrono::milliseconds(100));
  }
  co_return CommandAnswer::success(full_system_service_state(call.platform()));
}

// Takes effect at once: while connected the rules follow the new value.
asio::awaitable<CommandAnswer> kill_switch_set(CommandCall& call, EnabledArguments args) {
  TunnelManager& manager = *co_await call.manager();
  if (auto refused = manager.set_kill_switch(args.enabled))
    co_return CommandAnswer::failure(*refused);
  co_return CommandAnswer::success(kill_switch_state(manager));
}

struct LogReadArguments {
  std::optional<double> since;
};
constexpr auto kLogReadArguments = arguments(argument("since", &LogReadArguments::since));

// The process's log, never behind the manager lock: it answers while a connect runs.
asio::awaitable<CommandAnswer> log_read(CommandCall&, LogReadArguments args) {
  std::optional<std::uint64_t> since;
  // Below 0 every kept line is after it; past the largest sequence number none is.
  if (args.since && *args.since >= 0) {
    since = *args.since >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(*args.since);
  }
  co_return CommandAnswer::success(to_json_value(process_log().read(since)));
}

// A command's handler: its arguments checked against its list, then its body.
template <const auto& Arguments,
          asio::awaitable<CommandAnswer> (*Body)(
              CommandCall&, typename std::remove_cvref_t<decltype(Arguments)>::Parameters)>
asio::awaitable<CommandAnswer> checked(CommandCall& call) {
  auto args = Arguments.check(call.name, call.args);
  if (!args) co_return CommandAnswer::failure(std::move(args.error()));
  co_return co_await Body(call, std::move(*args));
}

enum class Lock { none, manager };

// One row of the table: the command's name, whether it takes the manager lock, its
// argument list and its body.
template <const auto& Arguments,
          asio::awaitable<CommandAnswer> (*Body)(
              CommandCall&, typename std::remove_cvref_t<decltype(Arguments)>::Parameters)>
constexpr CommandSpec command(std::string_view name, Lock lock) {
  return {name, lock == Lock::manager, Arguments.specs, &checked<Arguments, Body>};
}

// A new command is a parameter struct with its argument list, a body and a row here. The
// interface's copy of the table follows with
//   tavrisol-cmd --list-commands --json > ui/src/bridge/commands.json
// and its typed call in ui/src/bridge (core.ts, native.ts, simulated.ts), which the
// interface's command-list test holds to that copy.
constexpr std::array kCommands{
    command<kConnectArguments, vpn_connect>("vpn_connect", Lock::manager),
    command<kNoArguments, vpn_disconnect>("vpn_disconnect", Lock::manager),
    command<kNoArguments, vpn_get_status>("vpn_get_status", Lock::manager),
    command<kNoArguments, vpn_get_state>("vpn_get_state", Lock::manager),
    command<kNoArguments, vpn_get_stats>("vpn_get_stats", Lock::manager),
    command<kPingArguments, vpn_ping>("vpn_ping", Lock::manager),
    command<kNoArguments, proxy_enable>("proxy_enable", Lock::none),
    command<kNoArguments, proxy_disable>("proxy_disable", Lock::none),
    command<kNoArguments, autostart_get>("autostart_get", Lock::none),
    command<kEnabledArguments, autostart_set>("autostart_set", Lock::none),
    command<kNoArguments, kill_switch_get>("kill_switch_get", Lock::manager),
    command<kEnabledArguments, kill_switch_set>("kill_switch_set", Lock::manager),
    command<kNoArguments, full_system_service_get>("full_system_service_get", Lock::none),
    command<kNoArguments, full_system_service_install>("full_system_service_install", Lock::none),
    command<kLogReadArguments, log_read>("log_read", Lock::none),
    command<kNoArguments, engine_info>("engine_info", Lock::manager),
};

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

nlohmann::ordered_json command_table_json() {
  nlohmann::ordered_json table = nlohmann::ordered_json::array();
  for (const CommandSpec& command : kCommands) {
    nlohmann::ordered_json arguments = nlohmann::ordered_json::array();
    for (const ArgumentSpec& argument : command.arguments) {
      arguments.push_back({{"name", argument.name},
                           {"type", type_name(argument.type)},
                           {"optional", argument.optional}});
    }
    table.push_back({{"name", command.name},
                     {"managerLock", command.takes_manager_lock},
                     {"arguments", std::move(arguments)}});
  }
  return table;
}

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
