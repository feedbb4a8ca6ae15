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
    TunnelTimings timings;
    timings.ping_limit = std::chrono::milliseconds(400);
    timings.stats_probe_limit = std::chrono::milliseconds(300);
    core_ = make_core(system_platform(dir_.path() / "app", dir_.path() / "data"), timings);
    manager_ = manager_of(*core_);
  }

  // Tests reach the manager directly only while no command runs.
  TunnelManager& manager() { return *manager_; }

  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return run_sync(core_->runtime(), run_command(name, std::move(args), core_->target()));
  }

  // Starts a call; the future gives the answer and the moment it came.
  std::future<std::pair<CommandAnswer, Clock::time_point>> timed(const std::string& name,
                                                                 nlohmann::json args) {
    return asio::co_spawn(
        core_->runtime().executor(),
        [](std::string name, nlohmann::json args,
           CommandTarget target) -> asio::awaitable<std::pair<CommandAnswer, Clock::time_point>> {
          CommandAnswer answer = co_await run_command(std::move(name), std::move(args), target);
          co_return std::pair{std::move(answer), Clock::now()};
        }(name, std::move(args), core_->target()),
        asio::use_future);
  }

  static nlohmann::json target(const std::string& host, std::uint16_t port) {
    return {{"host", host}, {"port", port}};
  }

  void set_server(std::optional<std::string> address) {
    with_connection(*core_, [&](auto& tunnel) { tunnel.server_address = std::move(address); });
  }

  void set_latency(std::uint64_t value) {
    with_connection(*core_, [&](auto& tunnel) { tunnel.stats.latency_ms = value; });
  }

  nlohmann::json stats() {
    const CommandAnswer answer = call("vpn_get_stats");
    EXPECT_TRUE(answer.ok) << answer.error;
    return nlohmann::json::parse(answer.ok ? answer.value.dump() : "{}");
  }

  TempDir dir_;
  std::unique_ptr<CoreService> core_;
  TunnelManager* manager_ = nullptr;
};

}  // namespace tavrisol::test
