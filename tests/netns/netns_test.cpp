// Name resolution in the latency probe. The program runs its tests only inside a private
// network and mount namespace: started plainly it re-runs itself under `unshare --net
// --mount`, and inside it brings up loopback, starts a fake DNS server on 127.0.0.1:53 and
// bind-mounts its own resolv.conf, hosts and nsswitch.conf over /etc, so no name ever
// reaches the machine's resolver. Without root it reports a skip (exit 77).
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dns_responder.hpp"
#include "latency_probe.hpp"
#include "latency_watch.hpp"
#include "platform/latency_fixture.hpp"
#include "platform/latency_sockets.hpp"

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
         {"silent.tavrisol.test", {DnsBehaviour::Kind::silent, {}, 0ms}}});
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
    std::puts("SKIPPED: the name resolution tests need root to create a private network namespace");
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
