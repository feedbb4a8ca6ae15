// A tunnel manager behind its lock, with shortened probe limits, and ways to call its
// commands and set the cells the statistics command reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "helpers/test_support.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol::test {

class ManagerFixture : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    FixedAppPaths paths(dir_.path() / "app", dir_.path() / "data");
    auto manager = TunnelManager::create(paths, "");
    ASSERT_TRUE(manager) << manager.error();
    (*manager)->timings.ping_limit = std::chrono::milliseconds(400);
    (*manager)->timings.stats_probe_limit = std::chrono::milliseconds(300);
    manager_ = manager->get();
    state_ = std::make_shared<ManagerLock>(std::move(*manager));
  }

  // Tests reach the manager directly only while no command runs.
  TunnelManager& manager() { return *manager_; }

  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return run_sync(runtime_, run_command(name, std::move(args), state_));
  }

  // Starts a call; the future gives the answer and the moment it came.
  std::future<std::pair<CommandAnswer, Clock::time_point>> timed(const std::string& name,
                                                                 nlohmann::json args) {
    return asio::co_spawn(
        runtime_.executor(),
        [](std::string name, nlohmann::json args,
           ManagedState state) -> asio::awaitable<std::pair<CommandAnswer, Clock::time_point>> {
          CommandAnswer answer = co_await run_command(std::move(name), std::move(args), state);
          co_return std::pair{std::move(answer), Clock::now()};
        }(name, std::move(args), state_),
        asio::use_future);
  }

  static nlohmann::json target(const std::string& host, std::uint16_t port) {
    return {{"host", host}, {"port", port}};
  }

  void set_server(std::optional<std::string> address) {
    run_sync(runtime_,
             [](TunnelManager& m, std::optional<std::string> value) -> asio::awaitable<void> {
               auto cell = co_await m.server_address.lock();
               *cell = std::move(value);
             }(manager(), std::move(address)));
  }

  void set_latency(std::uint64_t value) {
    run_sync(runtime_, [](TunnelManager& m, std::uint64_t value) -> asio::awaitable<void> {
      auto cell = co_await m.current_stats.lock();
      cell->latency_ms = value;
    }(manager(), value));
  }

  nlohmann::json stats() {
    const CommandAnswer answer = call("vpn_get_stats");
    EXPECT_TRUE(answer.ok) << answer.error;
    return nlohmann::json::parse(answer.ok ? answer.value_json : "{}");
  }

  TempDir dir_;
  Runtime runtime_{2};
  ManagedState state_;
  TunnelManager* manager_ = nullptr;
};

}  // namespace tavrisol::test
