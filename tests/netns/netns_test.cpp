// Name resolution in the latency probe, and the statistics reading from a real adapter.
// The program runs its tests only inside a private network and mount namespace: started
// plainly it re-runs itself under `unshare --net --mount`, and inside it brings up
// loopback, mounts the namespace's own sysfs, starts a fake DNS server on 127.0.0.1:53
// and bind-mounts its own resolv.conf, hosts and nsswitch.conf over /etc, so no name ever
// reaches the machine's resolver and no adapter of the machine is touched. Without root it
// reports a skip (exit 77).
#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns_responder.hpp"
#include "latency_probe.hpp"
#include "latency_watch.hpp"
#include "platform/firewall.hpp"
#include "platform/latency_fixture.hpp"
#include "platform/latency_sockets.hpp"
#include "platform/process.hpp"
#include "routing_plan.hpp"

namespace tavrisol {
namespace {

using namespace std::chrono_literals;
using test::DnsBehaviour;
using test::Listener;
using test::SilentListener;

constexpr int kSkip = 77;
constexpr char kInside[] = "--inside-private-namespace=";

std::string link_target(const char* path) {
  char buffer[256];
  const ssize_t size = ::readlink(path, buffer, sizeof buffer - 1);
  return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string();
}

// Only loopback exists in a fresh network namespace.
bool only_loopback() {
  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> list(::if_nameindex(),
                                                                            ::if_freenameindex);
  if (!list) return false;
  for (auto* item = list.get(); item->if_index != 0; ++item) {
    if (std::strcmp(item->if_name, "lo") != 0) return false;
  }
  return true;
}

bool bring_up_loopback() {
  test::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

bool bind_file(const std::filesystem::path& source, const char* target) {
  if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0) return true;
  std::cerr << "cannot bind " << source << " over " << target << ": " << std::strerror(errno)
            << "\n";
  return false;
}

// The private files the resolver reads. Kept for the whole run.
std::unique_ptr<test::TempDir> g_etc;

bool set_up_namespace(const std::string& outer) {
  // Refuse to touch /etc unless both namespaces differ from those of the starting process.
  const std::string net = link_target("/proc/self/ns/net");
  const std::string mnt = link_target("/proc/self/ns/mnt");
  const auto bar = outer.find('|');
  if (net.empty() || mnt.empty() || bar == std::string::npos || outer.substr(0, bar) == net ||
      outer.substr(bar + 1) == mnt) {
    std::cerr << "not in a private network and mount namespace; refusing to run\n";
    return false;
  }
  if (!only_loopback()) {
    std::cerr << "the network namespace has interfaces other than lo; refusing to run\n";
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::cerr << "cannot make the mounts private: " << std::strerror(errno) << "\n";
    return false;
  }
  if (!bring_up_loopback()) {
    std::cerr << "cannot bring up lo: " << std::strerror(errno) << "\n";
    return false;
  }
  // A sysfs of this network namespace, so that /sys/class/net shows its own adapters.
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::cerr << "cannot mount sysfs: " << std::strerror(errno) << "\n";
    return false;
  }
  // Adapters created here send nothing of their own (no IPv6 neighbour discovery).
  test::write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1\n");
  g_etc = std::make_unique<test::TempDir>();
  const auto& dir = g_etc->path();
  test::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  test::write_file(dir / "hosts", "127.0.0.1 localhost\n");
  test::write_file(dir / "nsswitch.conf", "hosts: files dns\n");
  return bind_file(dir / "resolv.conf", "/etc/resolv.conf") &&
         bind_file(dir / "hosts", "/etc/hosts") &&
         bind_file(dir / "nsswitch.conf", "/etc/nsswitch.conf");
}

// Can this process create namespaces at all (root without CAP_SYS_ADMIN cannot)?
bool can_unshare() {
  const pid_t child = ::fork();
  if (child == 0) _exit(::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class NameResolutionTest : public test::ManagerFixture {
 protected:
  static void SetUpTestSuite() {
    dns_ = new test::DnsResponder(
        "127.0.0.1",
        {{"ok.tavrisol.test", {DnsBehaviour::Kind::answer, {"127.0.0.1"}, 0ms}},
         {"slow.tavrisol.test", {DnsBehaviour::Kind::answer, {"127.0.0.1"}, 150ms}},
         {"refused.tavrisol.test", {DnsBehaviour::Kind::answer, {"127.0.0.2", "127.0.0.3"}, 0ms}},
         {"second.tavrisol.test", {DnsBehaviour::Kind::answer, {"127.0.0.2", "127.0.0.1"}, 0ms}},
         {"silent.tavrisol.test", {DnsBehaviour::Kind::silent, {}, 0ms}},
         {"vpn.tavrisol.test",
          {DnsBehaviour::Kind::answer, {"198.51.100.7", "198.51.100.8"}, 0ms}}});
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  static test::DnsResponder* dns_;
};
test::DnsResponder* NameResolutionTest::dns_ = nullptr;

TEST_F(NameResolutionTest, NameIsResolvedThenConnected) {
  Listener listener("127.0.0.1");
  const int before = dns_->queries();
  const CommandAnswer answer = call("vpn_ping", target("ok.tavrisol.test", listener.port()));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_LT(std::stoull(answer.value.dump()), 100u);
  EXPECT_GT(dns_->queries(), before) << "the name went through the fake DNS server";
}

TEST_F(NameResolutionTest, ResolutionTimeIsPartOfTheLatency) {
  Listener listener("127.0.0.1");
  const CommandAnswer answer = call("vpn_ping", target("slow.tavrisol.test", listener.port()));
  ASSERT_TRUE(answer.ok) << answer.error;
  std::cout << "latency with a 150 ms resolver: " << answer.value.dump() << " ms\n";
  EXPECT_GE(std::stoull(answer.value.dump()), 150u);
}

TEST_F(NameResolutionTest, UnknownNameFailsWithTheResolversText) {
  const CommandAnswer answer = call("vpn_ping", target("missing.tavrisol.test", 80));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Connection failed: Name or service not known");
}

TEST_F(NameResolutionTest, SilentResolverCountsAgainstTheLimit) {
  // The resolver itself gives up after 1 s; the 400 ms limit comes first.
  const auto begin = Clock::now();
  const CommandAnswer answer = call("vpn_ping", target("silent.tavrisol.test", 80));
  const auto took = Clock::now() - begin;
  EXPECT_EQ(answer.error, "Timeout");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 900ms);
}

TEST_F(NameResolutionTest, AbandonedLookupDoesNotDelayTheNextProbe) {
  // The first lookup is still running (the resolver gives up only after 1 s) when the
  // second probe starts; the second must not queue behind it.
  Listener listener("127.0.0.1");
  EXPECT_EQ(call("vpn_ping", target("silent.tavrisol.test", 80)).error, "Timeout");
  const CommandAnswer answer = call("vpn_ping", target("ok.tavrisol.test", listener.port()));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_LT(std::stoull(answer.value.dump()), 200u);
}

TEST_F(NameResolutionTest, RuntimeEndsCleanlyDuringALookup) {
  // The lookup (1 s) is still running when its runtime goes away: the end waits for it and
  // the probe's completion is dropped, without touching anything already destroyed.
  bool answered = false;
  const int queries_before = dns_->queries();
  const auto begin = Clock::now();
  {
    Runtime runtime(2);
    asio::co_spawn(runtime.executor(), probe_tcp_connect("silent.tavrisol.test", 80, 5s),
                   [&answered](std::exception_ptr, ProbeOutcome) { answered = true; });
    // The lookup is under way once its query has reached the name server.
    EXPECT_TRUE(test::wait_until([&] { return dns_->queries() > queries_before; }, 2s));
  }
  EXPECT_FALSE(answered);
  EXPECT_LT(Clock::now() - begin, 3s);
}

TEST_F(NameResolutionTest, ResolverGivingUpBeforeTheLimitIsAFailure) {
  manager().timings.ping_limit = 4s;
  const CommandAnswer answer = call("vpn_ping", target("silent.tavrisol.test", 80));
  EXPECT_EQ(answer.error, "Connection failed: Temporary failure in name resolution");
}

TEST_F(NameResolutionTest, AddressesAreTriedInTurn) {
  Listener listener("127.0.0.1");
  // 127.0.0.2 refuses, 127.0.0.1 accepts.
  const CommandAnswer answer = call("vpn_ping", target("second.tavrisol.test", listener.port()));
  EXPECT_TRUE(answer.ok) << answer.error;
  // Both refuse: the error of the last attempt.
  const CommandAnswer refused = call("vpn_ping", target("refused.tavrisol.test", listener.port()));
  EXPECT_EQ(refused.error, "Connection failed: Connection refused (os error 111)");
}

// The statistics' background probe of the server, by name, on port 443.
TEST_F(NameResolutionTest, LatencyWatchResolvesTheServerNameOnPort443) {
  Listener https("127.0.0.1", 443);  // the namespace's own port 443
  LatencyWatch named(core_->runtime().executor(), probe_tcp_connect, "ok.tavrisol.test", 443, 300ms,
                     50ms);
  ASSERT_TRUE(test::wait_until([&] { return named.latest().has_value(); }, 5s));
  EXPECT_LT(*named.latest(), 100u);
  LatencyWatch missing(core_->runtime().executor(), probe_tcp_connect, "missing.tavrisol.test", 443,
                       300ms, 50ms);
  ASSERT_TRUE(test::wait_until([&] { return missing.probes_ended() >= 1; }, 5s));
  EXPECT_FALSE(missing.latest());
}

TEST_F(NameResolutionTest, LatencyWatchRealLimitIsThreeSeconds) {
  SilentListener silent("127.0.0.1", 443);
  const TunnelTimings real;
  const auto begin = Clock::now();
  LatencyWatch watch(core_->runtime().executor(), probe_tcp_connect, "ok.tavrisol.test", 443,
                     real.stats_probe_limit, real.latency_interval);
  ASSERT_TRUE(test::wait_until([&] { return watch.probes_ended() >= 1; }, 10s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  std::cout << "silent server, real latency probe limit: ended after " << took.count() << " ms\n";
  EXPECT_FALSE(watch.latest());
  EXPECT_GE(took, 3000ms);
  EXPECT_LT(took, 4000ms);
}

// Full-system mode with the real engine (v2ray behind the xray wrapper) and a fake adapter
// program that makes the TUN device: a server given by name is resolved by the namespace's
// name server before the routes go up (a silent one within the limit, then proxy mode), each
// address gets its host route, and the engine killed from outside takes the tunnel down.
TEST_F(NameResolutionTest, FullSystemWithTheRealEngine) {
  namespace fs = std::filesystem;
  const fs::path wrapper = fs::path(TAVRISOL_SOURCE_DIR) / "dev" / "engine" / "xray";
  if (!platform::run_hidden_command("v2ray", {"-version"})) GTEST_SKIP() << "no v2ray; skipped";
  auto must = [](std::vector<std::string> args) {
    auto output = platform::run_hidden_command("ip", args);
    ASSERT_TRUE(output && output->status.code == 0)
        << args[0] << ": " << (output ? output->stderr_bytes : output.error().text());
  };
  // The namespace's own uplink and default route, standing in for the machine's network.
  ASSERT_NO_FATAL_FAILURE(
      must({"link", "add", "uplink", "type", "veth", "peer", "name", "uplink-peer"}));
  ASSERT_NO_FATAL_FAILURE(must({"link", "set", "uplink-peer", "up"}));
  ASSERT_NO_FATAL_FAILURE(must({"addr", "add", "192.0.2.10/24", "dev", "uplink"}));
  ASSERT_NO_FATAL_FAILURE(must({"link", "set", "uplink", "up"}));
  ASSERT_NO_FATAL_FAILURE(must({"route", "add", "default", "via", "192.0.2.1"}));
  struct Cleanup {
    ~Cleanup() {
      (void)platform::run_hidden_command("ip", {"link", "del", "Tavrisol"});
      (void)platform::run_hidden_command("ip", {"link", "del", "uplink"});
      (void)platform::run_hidden_command("nft", {"delete", "table", "inet", "tavrisol"});
    }
  } cleanup;

  test::TempDir root;
  const fs::path resources = root.path() / "app" / "resources";
  fs::create_directories(resources);
  fs::copy_file(wrapper, resources / "xray");
  test::write_file(resources / "tun2socks",
                   "#!/bin/sh\nip tuntap add dev Tavrisol mode tun 2>/dev/null\nexec sleep 60\n");
  for (const char* name : {"xray", "tun2socks"}) {
    fs::permissions(resources / name, fs::perms::owner_all);
  }
  test::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
  TunnelTimings timings;
  timings.engine_start_wait = 500ms;
  timings.adapter_start_wait = 500ms;
  timings.server_lookup_limit = 400ms;
  // This namespace's own firewall: the kill switch's rules are put in place for real.
  auto services = test::system_platform(root.path() / "app", root.path() / "data");
  services->firewall = platform::make_system_firewall();
  auto core = test::make_core(std::move(services), timings);
  auto config = [](const std::string& server) {
    return R"({"inbounds":[{"port":10808,"listen":"127.0.0.1","protocol":"socks"},)"
           R"({"port":10809,"listen":"127.0.0.1","protocol":"http"}],)"
           R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":")" +
           server +
           R"(","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
           R"("encryption":"none"}]}]}}]})";
  };
  auto routes = [] {
    auto output = platform::run_hidden_command("ip", {"-4", "route", "show"});
    return output ? linux_routing::routes_from_output(output->stdout_bytes)
                  : std::vector<RouteEntry>{};
  };
  auto has = [](const std::vector<RouteEntry>& table, const RouteEntry& route) {
    return std::find(table.begin(), table.end(), route) != table.end();
  };
  const RouteEntry first_half{"0.0.0.0/1", "10.0.85.1"};

  // A name server that never answers: proxy mode within the limit.
  testing::internal::CaptureStderr();
  const auto begin = Clock::now();
  auto answer = core->call("vpn_connect", {{"configJson", config("silent.tavrisol.test")}});
  const auto took = Clock::now() - begin;
  std::string progress = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_NE(progress.find("[VPN] Could not resolve the server silent.tavrisol.test: Timeout \u2014 "
                          "falling back to proxy mode\n"),
            std::string::npos)
      << progress;
  EXPECT_LT(took, 500ms + 400ms + 1500ms);
  EXPECT_FALSE(has(routes(), first_half));
  ASSERT_TRUE(core->call("vpn_disconnect").ok);

  // A name with two addresses: a host route for each through the old gateway.
  testing::internal::CaptureStderr();
  answer = core->call("vpn_connect", {{"configJson", config("vpn.tavrisol.test")}});
  progress = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_NE(progress.find("[VPN] TUN routes configured"), std::string::npos) << progress;
  auto table = routes();
  EXPECT_TRUE(has(table, {"198.51.100.7/32", "192.0.2.1"}));
  EXPECT_TRUE(has(table, {"198.51.100.8/32", "192.0.2.1"}));
  EXPECT_TRUE(has(table, first_half));
  EXPECT_TRUE(has(table, {"128.0.0.0/1", "10.0.85.1"}));
  EXPECT_EQ(core->call("vpn_get_status").value, "connected");

  // The engine dies: the status turns "error" and the routes go, without anyone asking.
  auto kill_engine = [&] {
    const auto engine = test::with_connection(
        *core, [](auto& tunnel) -> std::int64_t { return tunnel.engine->id(); });
    testing::internal::CaptureStderr();
    const auto killed = Clock::now();
    const bool sent = ::kill(static_cast<pid_t>(engine), SIGKILL) == 0;
    const bool dropped =
        sent &&
        test::wait_until([&] { return core->call("vpn_get_status").value == "error"; }, 10s);
    const auto took = Clock::now() - killed;
    progress = testing::internal::GetCapturedStderr();
    return dropped ? std::optional(took) : std::nullopt;
  };
  const auto dropped = kill_engine();
  ASSERT_TRUE(dropped) << progress;
  const auto to_error = *dropped;
  std::cout << "real engine killed: status \"error\" after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(to_error).count() << " ms\n";
  EXPECT_LT(to_error, 1s);
  EXPECT_NE(progress.find("[VPN] Tunnel dropped: XRay exited with code: None (killed by signal 9)"),
            std::string::npos)
      << progress;
  table = routes();
  EXPECT_FALSE(has(table, first_half));
  EXPECT_FALSE(has(table, {"198.51.100.7/32", "192.0.2.1"}));
  EXPECT_FALSE(has(table, {"198.51.100.8/32", "192.0.2.1"}));
  ASSERT_TRUE(core->call("vpn_disconnect").ok);
  EXPECT_EQ(core->call("vpn_get_status").value, "disconnected");

  // With the kill switch on, its rules outlast the drop, and a reconnect that cannot bring
  // up full-system mode (the adapter program is gone now) fails instead of lowering them.
  auto blocked = [] {
    auto listed = platform::run_hidden_command("nft", {"list", "table", "inet", "tavrisol"});
    return listed && listed->status.code == 0 &&
           listed->stdout_bytes.find("policy drop") != std::string::npos;
  };
  const nlohmann::json with_switch = {{"configJson", config("vpn.tavrisol.test")},
                                      {"killSwitch", true}};
  answer = core->call("vpn_connect", with_switch);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(blocked());
  ASSERT_TRUE(kill_engine()) << progress;
  EXPECT_TRUE(blocked()) << "after the drop";
  fs::remove(resources / "tun2socks");
  testing::internal::CaptureStderr();
  answer = core->call("vpn_connect", with_switch);
  progress = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(core->call("vpn_get_status").value, "error");
  EXPECT_TRUE(blocked()) << "after the reconnect";
  EXPECT_NE(progress.find("[VPN] tun2socks not found \u2014 the kill switch keeps traffic "
                          "blocked\n"),
            std::string::npos)
      << progress;
  ASSERT_TRUE(core->call("vpn_disconnect").ok);
  EXPECT_FALSE(blocked()) << "after the disconnect";
}

// The statistics reading against a real adapter: a veth pair whose end "Tavrisol" is
// the tunnel adapter; frames sent into the other end count as received, frames sent out
// of "Tavrisol" as sent.
class AdapterTrafficTest : public test::ManagerFixture {
 protected:
  void TearDown() override { ip({"link", "del", "Tavrisol"}, true); }

  static void ip(const std::vector<std::string>& args, bool may_fail = false) {
    auto output = platform::run_hidden_command("ip", args);
    ASSERT_TRUE(output) << "ip: " << output.error().text();
    if (!may_fail) {
      ASSERT_EQ(output->status.code, 0) << output->stderr_bytes;
    }
  }

  static void create_adapter() {
    ip({"link", "add", "Tavrisol", "type", "veth", "peer", "name", "tavpeer"});
    ip({"link", "set", "Tavrisol", "up"});
    ip({"link", "set", "tavpeer", "up"});
  }

  // Sends `count` broadcast frames of `size` bytes out of `adapter`.
  static void send_frames(const char* adapter, int count, size_t size) {
    test::Fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(::if_nametoindex(adapter));
    to.sll_halen = ETH_ALEN;
    std::vector<unsigned char> frame(size, 0);
    for (int i = 0; i < 6; ++i) frame[i] = 0xff;  // broadcast
    frame[6] = 0x02;                              // a local source address
    frame[12] = 0x88;                             // EtherType 0x88b5: local experimental
    frame[13] = 0xb5;
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(::sendto(fd.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                static_cast<ssize_t>(size))
          << std::strerror(errno);
    }
  }

  void expect_record(std::uint64_t up_speed, std::uint64_t down_speed, std::uint64_t up_total,
                     std::uint64_t down_total) {
    const auto record = stats();
    EXPECT_EQ(record["upload_speed"], up_speed);
    EXPECT_EQ(record["download_speed"], down_speed);
    EXPECT_EQ(record["upload_total"], up_total);
    EXPECT_EQ(record["download_total"], down_total);
  }
};

TEST_F(AdapterTrafficTest, FirstReadingSetsTotalsThenSpeedsFollow) {
  expect_record(0, 0, 0, 0);  // no adapter yet: "0|0"
  create_adapter();
  send_frames("tavpeer", 1, 100);
  send_frames("Tavrisol", 1, 60);
  expect_record(0, 0, 60, 100);
  send_frames("tavpeer", 3, 100);
  send_frames("Tavrisol", 2, 60);
  expect_record(120, 300, 180, 400);
  // No traffic between two calls: both speeds 0.
  expect_record(0, 0, 180, 400);

  // The adapter is recreated: its counters start again, the speeds are 0 for that call.
  ip({"link", "del", "Tavrisol"});
  expect_record(0, 0, 180, 400);  // gone: the reading is dropped
  create_adapter();
  send_frames("tavpeer", 1, 100);
  expect_record(0, 0, 0, 100);
  send_frames("tavpeer", 1, 100);
  send_frames("Tavrisol", 1, 60);
  expect_record(60, 100, 60, 200);
}

}  // namespace
}  // namespace tavrisol

int main(int argc, char** argv) {
  using namespace tavrisol;
  if (argc >= 2 && std::strncmp(argv[1], kInside, std::strlen(kInside)) == 0) {
    if (!set_up_namespace(argv[1] + std::strlen(kInside))) return 1;
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    ::testing::InitGoogleTest(&count, args.data());
    const int result = RUN_ALL_TESTS();
    g_etc.reset();
    return result;
  }
  if (::geteuid() != 0) {
    std::puts(
        "SKIPPED: the name resolution and adapter tests need root to create a private network "
        "namespace");
    return kSkip;
  }
  if (!can_unshare()) {
    std::puts("SKIPPED: this process may not create network and mount namespaces");
    return kSkip;
  }
  const std::string self = link_target("/proc/self/exe");
  const std::string outer = std::string(kInside) + link_target("/proc/self/ns/net") + "|" +
                            link_target("/proc/self/ns/mnt");
  std::vector<const char*> args{"unshare", "--net", "--mount", "--", self.c_str(), outer.c_str()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(stdout);
  ::execvp("unshare", const_cast<char* const*>(args.data()));
  std::perror("unshare");
  return 1;
}
