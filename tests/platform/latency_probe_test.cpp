// vpn_ping and the statistics probe against loopback listeners.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "latency_probe.hpp"
#include "latency_watch.hpp"
#include "platform/latency_fixture.hpp"
#include "platform/latency_sockets.hpp"
#include "platform/os_error.hpp"

namespace tavrisol {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::Listener;
using test::SilentListener;

class LatencyTest : public test::ManagerFixture {};

TEST_F(LatencyTest, ListeningLoopbackPortAnswersInAFewMilliseconds) {
  Listener listener;
  for (int round = 0; round < 3; ++round) {
    const CommandAnswer answer = call("vpn_ping", target("127.0.0.1", listener.port()));
    ASSERT_TRUE(answer.ok) << answer.error;
    std::cout << "loopback latency: " << answer.value.dump() << " ms\n";
    EXPECT_LT(std::stoull(answer.value.dump()), 100u);
  }
}

TEST_F(LatencyTest, ClosedPortFailsWithTheSystemsRefusal) {
  const auto begin = Clock::now();
  const CommandAnswer answer = call("vpn_ping", target("127.0.0.1", test::closed_port()));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Connection failed: " + platform::os_error(ECONNREFUSED).text());
  EXPECT_EQ(answer.error, "Connection failed: Connection refused (os error 111)");
  EXPECT_LT(Clock::now() - begin, 200ms);
}

TEST_F(LatencyTest, SilentHostAnswersTimeoutAtTheLimit) {
  SilentListener silent;
  const auto begin = Clock::now();
  const CommandAnswer answer = call("vpn_ping", target("127.0.0.1", silent.port()));
  const auto took = Clock::now() - begin;
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Timeout");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1400ms);
}

TEST_F(LatencyTest, RealPingLimitIsFiveSeconds) {
  manager().timings = TunnelTimings{};
  SilentListener silent;
  const auto begin = Clock::now();
  const CommandAnswer answer = call("vpn_ping", target("127.0.0.1", silent.port()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  std::cout << "silent host, real limit: Timeout after " << took.count() << " ms\n";
  EXPECT_EQ(answer.error, "Timeout");
  EXPECT_GE(took, 5000ms);
  EXPECT_LT(took, 6000ms);
}

// A ping takes the manager lock only to queue behind the tunnel commands before it: its probe
// runs after the lock is given back, so pings overlap and no command waits for one.
TEST_F(LatencyTest, PingsOverlapAndTimeOnlyTheirOwnProbe) {
  SilentListener silent;
  const auto begin = Clock::now();
  auto first = timed("vpn_ping", target("127.0.0.1", silent.port()));
  auto second = timed("vpn_ping", target("127.0.0.1", silent.port()));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  auto [a, a_done] = first.get();
  auto [b, b_done] = second.get();
  EXPECT_EQ(a.error, "Timeout");
  EXPECT_EQ(b.error, "Timeout");
  // Each ran its full 400 ms, at the same time as the other (one after the other: 800 ms).
  EXPECT_GE(std::min(a_done, b_done) - begin, 400ms);
  EXPECT_LT(std::max(a_done, b_done) - begin, 800ms);
}

TEST_F(LatencyTest, StatusDoesNotWaitForARunningPing) {
  SilentListener silent;
  auto ping = timed("vpn_ping", target("127.0.0.1", silent.port()));
  auto status = timed("vpn_get_status", nlohmann::json::object());
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(ping.wait_for(5s), std::future_status::ready);
  auto [answer, status_done] = status.get();
  auto [ping_answer, ping_done] = ping.get();
  EXPECT_EQ(answer.value.dump(), "\"disconnected\"");
  EXPECT_EQ(ping_answer.error, "Timeout");
  EXPECT_LT(status_done, ping_done);
}

TEST_F(LatencyTest, PingWaitsForTheTunnelCommandHoldingTheLock) {
  Listener listener;
  core_->state()->mutex().async_lock(asio::use_future).get();
  auto ping = timed("vpn_ping", target("127.0.0.1", listener.port()));
  ASSERT_TRUE(test::wait_until([&] { return core_->state()->mutex().waiting() == 1; }));
  EXPECT_EQ(ping.wait_for(0s), std::future_status::timeout);
  core_->state()->mutex().unlock();
  ASSERT_EQ(ping.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ping.get().first.ok);
}

TEST_F(LatencyTest, ArgumentErrorsNeverReachTheProbe) {
  // Hold the manager lock: an argument error must still answer at once.
  core_->state()->mutex().async_lock(asio::use_future).get();
  for (const nlohmann::json& port :
       {nlohmann::json(65536), nlohmann::json(-1), nlohmann::json("443")}) {
    auto answer = timed("vpn_ping", {{"host", "127.0.0.1"}, {"port", port}});
    ASSERT_EQ(answer.wait_for(2s), std::future_status::ready) << port;
    EXPECT_FALSE(answer.get().first.ok);
  }
  core_->state()->mutex().unlock();
}

TEST(LatencyProbe, LiteralAddressesAndNulBytes) {
  Runtime runtime(2);
  Listener listener;
  auto outcome = test::run_sync(runtime, probe_tcp_connect("127.0.0.1", listener.port(), 1s));
  EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::connected) << outcome.error;
  // A name with a NUL would reach the resolver cut short: refused before any lookup.
  auto nul = test::run_sync(runtime, probe_tcp_connect(std::string("127.0.0.1\0x", 11), 1, 1s));
  EXPECT_EQ(nul.kind, ProbeOutcome::Kind::failed);
  EXPECT_EQ(nul.error, platform::os_error(EINVAL).text());
}

// An empty host fails like a name that does not resolve, never reaching the local host.
TEST_F(LatencyTest, EmptyHostIsAnUnknownNameNotTheLocalHost) {
  Listener listener;
  const CommandAnswer answer = call("vpn_ping", target("", listener.port()));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Connection failed: Name or service not known");
}

// The statistics' latency probe always targets port 443; each test uses its own loopback
// address so that it meets no other listener on that port.
std::string random_loopback_address() {
  std::random_device seed;
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(seed)) + "." + std::to_string(octet(seed)) + "." +
         std::to_string(octet(seed));
}

// The background probe of the server while connected (its 300 ms limit, every 50 ms).
class LatencyWatchTest : public LatencyTest {
 protected:
  void SetUp() override {
    LatencyTest::SetUp();
    address_ = random_loopback_address();
    const int fd = test::try_listen(address_, 443, 16);
    if (fd == -EACCES || fd == -EPERM) GTEST_SKIP() << "binding port 443 needs root";
    ASSERT_GE(fd, 0) << "cannot listen on " << address_ << ":443, errno " << -fd;
    ::close(fd);  // the address is usable; each test listens as it needs
  }
  std::unique_ptr<LatencyWatch> watch() {
    return std::make_unique<LatencyWatch>(core_->runtime().executor(), probe_tcp_connect, address_,
                                          443, 300ms, 50ms);
  }

  std::string address_;
};

TEST_F(LatencyWatchTest, ConnectedProbeGivesTheLatency) {
  Listener listener(address_, 443);
  const auto watching = watch();
  ASSERT_TRUE(test::wait_until([&] { return watching->latest().has_value(); }, 5s));
  EXPECT_LT(*watching->latest(), 100u);
}

TEST_F(LatencyWatchTest, RefusedProbesGiveNothingAndGoOnEachInterval) {
  const auto begin = Clock::now();
  const auto watching = watch();
  ASSERT_TRUE(test::wait_until([&] { return watching->probes_ended() >= 3; }, 5s));
  EXPECT_GE(Clock::now() - begin, 100ms) << "three probes 50 ms apart";
  EXPECT_FALSE(watching->latest());
}

TEST_F(LatencyWatchTest, SilentServerProbeEndsAtItsLimitWithoutAResult) {
  SilentListener silent(address_, 443);
  const auto begin = Clock::now();
  const auto watching = watch();
  ASSERT_TRUE(test::wait_until([&] { return watching->probes_ended() >= 1; }, 5s));
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1300ms);
  EXPECT_FALSE(watching->latest());
}

// While connected, a statistics call answers at once from the last result, whatever the
// server does; a disconnect sent during a probe of a silent server is not held up by it.
TEST_F(LatencyWatchTest, StatisticsAndDisconnectNeverWaitForTheProbe) {
  SilentListener silent(address_, 443);
  test::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
  const fs::path resources = dir_.path() / "app" / "resources";
  fs::create_directories(resources);
  test::write_file(resources / "xray", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(resources / "xray", fs::perms::owner_all);
  core_.reset();
  TunnelTimings timings;
  timings.engine_start_wait = 0ms;
  timings.stats_probe_limit = 3s;
  core_ =
      test::make_core(test::system_platform(dir_.path() / "app", dir_.path() / "data"), timings);
  const std::string config =
      R"({"outbounds":[{"settings":{"vnext":[{"address":")" + address_ + R"(","port":8443}]}}]})";
  ASSERT_TRUE(call("vpn_connect", {{"configJson", config}, {"systemProxy", false}}).ok);
  std::vector<Clock::duration> times;
  for (int i = 0; i < 20; ++i) {
    const auto asked = Clock::now();
    ASSERT_TRUE(call("vpn_get_stats").ok);
    times.push_back(Clock::now() - asked);
  }
  EXPECT_LT(*std::max_element(times.begin(), times.end()), 500ms);
  const auto asked = Clock::now();
  ASSERT_TRUE(call("vpn_disconnect").ok);
  EXPECT_LT(Clock::now() - asked, 500ms);
}

}  // namespace
}  // namespace tavrisol
#endif
