// Small fixtures shared by the C++ tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core_service.hpp"
#include "platform/platform_services.hpp"
#include "runtime.hpp"

namespace tavrisol::test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) an environment variable for the fixture's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value);

  std::string name_;
  std::optional<std::string> previous_;
};

// The folder for the desktop proxy settings that the switch writes during a test process
// (point XDG_CONFIG_HOME at it, with GSETTINGS_BACKEND=keyfile): never the user's settings.
// GLib keeps its settings backend once it has one, so there is one folder per process,
// removed when the process ends.
const std::filesystem::path& process_settings_home();

// The real platform, with fixed folders for the program and the user's data.
std::shared_ptr<platform::PlatformServices> system_platform(
    std::optional<std::filesystem::path> app_dir, std::optional<std::filesystem::path> data_dir);

// A core on `platform` that searches no source tree and, for the engine, none of the
// system's places but `engine_locations`; fails the test when it cannot start.
std::unique_ptr<CoreService> make_core(std::shared_ptr<platform::PlatformServices> platform,
                                       std::optional<TunnelTimings> timings = std::nullopt,
                                       SystemEngineLocations engine_locations = {});

// The core's manager, taken under the manager lock once; tests reach it directly only
// while no command runs.
TunnelManager* manager_of(CoreService& core);

// The latency probe for tests whose configurations name servers that are not ours: loopback
// hosts are probed for real, any other fails at once without touching the network.
LatencyProbe loopback_only_probe();

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Polls `condition` every 10 ms until it holds or `limit` has passed; gives its last value.
// For what another process or thread does in its own time (a line it writes, a lock it
// takes), in place of a sleep of a guessed length.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs a coroutine on the runtime and waits (at most `limit`) for its result.
template <class T>
T run_sync(Runtime& runtime, asio::awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return future.get();
}

inline void run_sync(Runtime& runtime, asio::awaitable<void> task,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  future.get();
}

}  // namespace tavrisol::test

namespace tavrisol {

// How tests reach the manager's connection (its one private value).
struct TunnelManagerTestAccess {
  static auto& connection(TunnelManager& manager) { return manager.tunnel_; }
};

namespace test {

// Runs `look` on the core's connection under the manager lock, on the runtime, and gives
// what it gives; so a test looks at the tunnel only where the commands would.
template <class Look>
auto with_connection(CoreService& core, Look look) {
  using Value = decltype(look(TunnelManagerTestAccess::connection(std::declval<TunnelManager&>())));
  return run_sync(core.runtime(), [](ManagedState state, Look look) -> asio::awaitable<Value> {
    auto manager = co_await state->lock();
    co_return look(TunnelManagerTestAccess::connection(**manager));
  }(core.state(), std::move(look)));
}

}  // namespace test
}  // namespace tavrisol
