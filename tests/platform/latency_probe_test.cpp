// vpn_ping and the statistics probe against loopback listeners.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <iostream>
#include <random>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "latency_probe.hpp"
#include "platform/latency_fixture.hpp"
#include "platform/latency_sockets.hpp"
#include "platform/os_error.hpp"

namespace tavrisol {
namespace {

using namespace std::chrono_literals;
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

TEST_F(LatencyTest, PingsQueueOnTheManagerLockAndTimeOnlyTheirOwnProbe) {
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
  // One after the other, whichever reached the lock first; the later one's clock started
  // only once it held the lock, so it too ran its full 400 ms.
  const auto earlier = std::min(a_done, b_done) - begin;
  const auto later = std::max(a_done, b_done) - begin;
  EXPECT_GE(earlier, 400ms);
  EXPECT_GE(later, 800ms);
  EXPECT_LT(later, 2500ms);
}

TEST_F(LatencyTest, StatusWaitsForARunningPing) {
  SilentListener silent;
  const auto begin = Clock::now();
  auto ping = timed("vpn_ping", target("127.0.0.1", silent.port()));
  // The ping holds the lock (for its 400 ms) before the status is asked.
  ASSERT_TRUE(test::wait_until([&] { return core_->state()->mutex().is_locked(); }));
  auto status = timed("vpn_get_status", nlohmann::json::object());
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
  auto [answer, done] = status.get();
  EXPECT_EQ(answer.value.dump(), "\"disconnected\"");
  EXPECT_GE(done - begin, 400ms);
  EXPECT_EQ(ping.get().first.error, "Timeout");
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

// The statistics probe always targets port 443; each test uses its own loopback address
// so that it meets no other listener on that port.
std::string random_loopback_address() {
  std::random_device seed;
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(seed)) + "." + std::to_string(octet(seed)) + "." +
         std::to_string(octet(seed));
}

class StatsProbeTest : public LatencyTest {
 protected:
  void SetUp() override {
    LatencyTest::SetUp();
    address_ = random_loopback_address();
    const int fd = test::try_listen(address_, 443, 16);
    if (fd == -EACCES || fd == -EPERM) GTEST_SKIP() << "binding port 443 needs root";
    ASSERT_GE(fd, 0) << "cannot listen on " << address_ << ":443, errno " << -fd;
    ::close(fd);  // the address is usable; each test listens as it needs
    set_server(address_);
    set_latency(777);
  }

  std::string address_;
};

TEST_F(StatsProbeTest, SuccessfulProbeSetsTheLatency) {
  Listener listener(address_, 443);
  const auto record = stats();
  EXPECT_LT(record["latency_ms"].get<std::uint64_t>(), 100u);
  EXPECT_EQ(record["download_total"], 0);  // no adapter here: the reading is dropped
}

TEST_F(StatsProbeTest, RefusedProbeKeepsThePreviousLatency) {
  const auto begin = Clock::now();
  EXPECT_EQ(stats()["latency_ms"], 777);
  EXPECT_LT(Clock::now() - begin, 200ms);
}

TEST_F(StatsProbeTest, SilentServerKeepsTheLatencyAndTakesTheLimit) {
  SilentListener silent(address_, 443);
  const auto begin = Clock::now();
  EXPECT_EQ(stats()["latency_ms"], 777);
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1300ms);
}

TEST_F(StatsProbeTest, EmptyServerAddressKeepsTheLatencyWithoutProbingLoopback) {
  const int fd = test::try_listen("127.0.0.1", 443, 16);
  if (fd < 0) GTEST_SKIP() << "127.0.0.1:443 is not free, errno " << -fd;
  set_server(std::string());
  EXPECT_EQ(stats()["latency_ms"], 777);
  ::close(fd);
}

TEST_F(StatsProbeTest, NoServerMeansNoProbe) {
  set_server(std::nullopt);
  SilentListener silent(address_, 443);
  const auto begin = Clock::now();
  const CommandAnswer answer = call("vpn_get_stats");
  EXPECT_LT(Clock::now() - begin, 200ms);
  EXPECT_EQ(answer.value.dump(),
            "{\"upload_speed\":0,\"download_speed\":0,\"upload_total\":0,\"download_total\":0,"
            "\"connected_since\":null,\"latency_ms\":777}");
}

}  // namespace
}  // namespace tavrisol
#endif
