// The Linux firewall (our own nftables table through `nft -f -`, which the helper applies its
// rules with) for real, inside private network namespaces: this process's namespace is the
// user's machine ("eth0" towards the LAN, default routes via the LAN's gateway), and a
// second namespace is the LAN, holding the gateway 10.9.0.1 / fd00:9::1 (also fe80::1),
// a host beyond it (203.0.113.5) and the VPN server (198.51.100.7). Listeners in the LAN
// count what arrives: TCP connections, UDP datagrams and DNS queries (UDP port 53), per
// address. Started plainly, the program re-runs itself under `unshare --net --mount`;
// without root it reports a skip (exit 77).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/peer_namespace.hpp"
#include "helpers/test_support.hpp"
#include "platform/firewall.hpp"
#include "platform/latency_sockets.hpp"
#include "platform/process.hpp"

namespace tavrisol {
namespace {

using tavrisol::test::PeerNamespace;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSkip = 77;
constexpr char kInside[] = "--inside-private-namespace";
constexpr std::uint16_t kPort = 7000;
constexpr std::uint16_t kDnsPort = 53;

constexpr char kGateway4[] = "10.9.0.1";
constexpr char kGateway6[] = "fd00:9::1";
constexpr char kLinkLocal6[] = "fe80::1";
constexpr char kFarHost[] = "203.0.113.5";
constexpr char kServer[] = "198.51.100.7";

// A blocking rule set of the test's own: nothing but loopback and the server, either way.
const platform::FirewallRules kBlock{
    "table inet tavrisol\ndelete table inet tavrisol\ntable inet tavrisol {\n"
    "\tchain output {\n\t\ttype filter hook output priority 0; policy drop;\n"
    "\t\toifname \"lo\" accept\n\t\tip daddr 198.51.100.7 accept\n\t}\n"
    "\tchain input {\n\t\ttype filter hook input priority 0; policy drop;\n"
    "\t\tiifname \"lo\" accept\n\t\tip saddr 198.51.100.7 accept\n\t}\n}\n",
    {}};

std::string link_target(const char* path) {
  char buffer[256];
  const ssize_t size = ::readlink(path, buffer, sizeof buffer - 1);
  return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string();
}

platform::CommandOutput run(const std::string& program, const std::vector<std::string>& args) {
  auto output = platform::run_hidden_command(program, args);
  if (!output) throw std::runtime_error(program + ": " + output.error().text());
  return *output;
}

void must(const std::string& program, const std::vector<std::string>& args) {
  const auto output = run(program, args);
  if (output.status.code != 0) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error(line + ": " + output.stderr_bytes);
  }
}

// A socket address for a literal; link-local IPv6 addresses get the scope of `device`.
sockaddr_storage address_of(const std::string& text, std::uint16_t port,
                            const char* device = "eth0") {
  sockaddr_storage storage{};
  if (text.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
    if (text.rfind("fe80:", 0) == 0) v6->sin6_scope_id = ::if_nametoindex(device);
  }
  return storage;
}

socklen_t length_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The LAN: a child process in a network namespace of its own, with listeners that a
// thread of ours runs inside that namespace.
class Lan {
 public:
  Lan() : peer_("LAN") {
    must("ip", {"link", "add", "eth0", "type", "veth", "peer", "name", "lan0", "netns",
                std::to_string(peer_.pid())});
    in_lan({"link", "set", "lo", "up"});
    in_lan({"link", "set", "lan0", "up"});
    in_lan({"addr", "add", "10.9.0.1/24", "dev", "lan0"});
    in_lan({"addr", "add", "fd00:9::1/64", "dev", "lan0", "nodad"});
    in_lan({"addr", "add", "fe80::1/64", "dev", "lan0", "nodad"});
    in_lan({"addr", "add", std::string(kFarHost) + "/32", "dev", "lo"});
    in_lan({"addr", "add", std::string(kServer) + "/32", "dev", "lo"});

    must("ip", {"link", "set", "lo", "up"});
    must("ip", {"link", "set", "eth0", "up"});
    must("ip", {"addr", "add", "10.9.0.2/24", "dev", "eth0"});
    must("ip", {"addr", "add", "fd00:9::2/64", "dev", "eth0", "nodad"});
    must("ip", {"route", "add", "default", "via", kGateway4});
    must("ip", {"-6", "route", "add", "default", "via", kGateway6});

    listener_ = std::thread([this] { listen(); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [this] { return listening_ || failed_; }) || failed_) {
      throw std::runtime_error("the LAN's listeners did not start");
    }
  }

  ~Lan() {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
  }

  void in_lan(std::vector<std::string> args) {
    args.insert(args.begin(), {"--net=" + peer_.path(), "--", "ip"});
    must("nsenter", args);
  }

  // What has arrived at "<kind> <address>", kind tcp, udp or dns.
  int count(const std::string& key) {
    std::lock_guard lock(mutex_);
    return counts_[key];
  }

  // Waits (bounded) until `key` has reached `at_least`.
  bool wait_for(const std::string& key, int at_least) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 3s, [&] { return counts_[key] >= at_least; });
  }

 private:
  struct Socket {
    int fd;
    std::string key;
    bool listening;
  };

  void listen() {
    std::vector<Socket> sockets;
    bool ok = peer_.enter_on_this_thread();
    for (const char* address : {kGateway4, kGateway6, kLinkLocal6, kFarHost, kServer}) {
      if (!ok) break;
      for (auto [kind, type, port] :
           {std::tuple{"tcp", SOCK_STREAM, kPort}, std::tuple{"udp", SOCK_DGRAM, kPort},
            std::tuple{"dns", SOCK_DGRAM, kDnsPort}}) {
        const auto where = address_of(address, port, "lan0");
        const int fd = ::socket(where.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&where), length_of(where)) ||
            (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
          std::cerr << "LAN listener " << kind << " " << address << ": " << std::strerror(errno)
                    << "\n";
          ok = false;
          break;
        }
        sockets.push_back({fd, std::string(kind) + " " + address, type == SOCK_STREAM});
      }
    }
    {
      std::lock_guard lock(mutex_);
      (ok ? listening_ : failed_) = true;
    }
    changed_.notify_all();
    std::vector<pollfd> polled;
    for (const auto& s : sockets) polled.push_back({s.fd, POLLIN, 0});
    while (ok && !stop_) {
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = 0; i < polled.size(); ++i) {
        if (!(polled[i].revents & POLLIN)) continue;
        char buffer[512];
        const int got = sockets[i].listening
                            ? ::accept4(sockets[i].fd, nullptr, nullptr, SOCK_CLOEXEC)
                            : static_cast<int>(::recv(sockets[i].fd, buffer, sizeof buffer, 0));
        if (got < 0) continue;
        if (sockets[i].listening) ::close(got);
        {
          std::lock_guard lock(mutex_);
          ++counts_[sockets[i].key];
        }
        changed_.notify_all();
      }
    }
    for (const auto& s : sockets) ::close(s.fd);
  }

  PeerNamespace peer_;
  std::thread listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listening_ = false, failed_ = false;
  std::map<std::string, int> counts_;
};

// The outcome of one attempt from this machine: 0 when it went out (TCP: connected), else
// the errno of the failure.
int tcp_attempt(const std::string& address) {
  const auto to = address_of(address, kPort);
  test::Fd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length_of(to)) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd wait{fd.get(), POLLOUT, 0};
  if (::poll(&wait, 1, 1000) != 1) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  return error;
}

int udp_attempt(const std::string& address, std::uint16_t port) {
  const auto to = address_of(address, port);
  test::Fd fd(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A DNS query for "tavrisol.test", type A, for the DNS port; any bytes otherwise.
  static const unsigned char query[] = {0x12, 0x34, 1,   0,   0,   1,   0,   0,   0,   0,   0,
                                        0,    8,    't', 'a', 'v', 'r', 'i', 's', 'o', 'l', 4,
                                        't',  'e',  's', 't', 0,   0,   1,   0,   1};
  if (::sendto(fd.get(), query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&to),
               length_of(to)) < 0) {
    return errno;
  }
  return 0;
}

class FirewallNamespaceTest : public ::testing::Test {
 public:
  static std::unique_ptr<Lan> lan_;

 protected:
  void SetUp() override { ASSERT_TRUE(firewall_->remove()) << "no table of ours before the test"; }
  void TearDown() override { (void)firewall_->remove(); }

  static bool table_present(const std::string& name) {
    return run("nft", {"list", "table", "inet", name}).status.code == 0;
  }

  // Every kind of traffic to every LAN address: delivered, or refused by the firewall
  // (EPERM) with nothing arriving.
  using Targets = std::vector<std::pair<std::string, bool>>;  // address, open

  void expect_lan(const Targets& targets, const std::string& phase) {
    std::map<std::string, int> before;
    for (const auto& [address, open] : targets) {
      for (const char* kind : {"tcp", "udp", "dns"}) {
        before[std::string(kind) + " " + address] = lan_->count(std::string(kind) + " " + address);
      }
    }
    for (const auto& [address, open] : targets) {
      const int tcp = tcp_attempt(address);
      const int udp = udp_attempt(address, kPort);
      const int dns = udp_attempt(address, kDnsPort);
      for (auto [kind, outcome] : {std::pair{"tcp", tcp}, {"udp", udp}, {"dns", dns}}) {
        const std::string key = std::string(kind) + " " + address;
        if (open) {
          EXPECT_EQ(outcome, 0) << phase << ": " << key << ": " << std::strerror(outcome);
          EXPECT_TRUE(lan_->wait_for(key, before[key] + 1)) << phase << ": " << key;
        } else if (std::string(kind) == "tcp") {
          // A dropped SYN is retried by the kernel: the attempt times out.
          EXPECT_NE(outcome, 0) << phase << ": " << key << " connected";
        } else {
          EXPECT_EQ(outcome, EPERM) << phase << ": " << key << ": " << std::strerror(outcome);
        }
      }
    }
    // The server stays reachable; once its connection has arrived, whatever was sent
    // before it would have arrived too.
    const int server_before = lan_->count(std::string("tcp ") + kServer);
    EXPECT_EQ(tcp_attempt(kServer), 0) << phase;
    EXPECT_TRUE(lan_->wait_for(std::string("tcp ") + kServer, server_before + 1)) << phase;
    for (const auto& [address, open] : targets) {
      if (open) continue;
      for (const char* kind : {"tcp", "udp", "dns"}) {
        const std::string key = std::string(kind) + " " + address;
        EXPECT_EQ(lan_->count(key), before[key]) << phase << ": " << key << " arrived";
      }
    }
  }

  std::unique_ptr<platform::Firewall> firewall_ = platform::make_system_firewall();
};
std::unique_ptr<Lan> FirewallNamespaceTest::lan_;

// Our table replaces itself as a whole and goes as a whole; another program's table stays.
TEST_F(FirewallNamespaceTest, OurTableIsReplacedAndRemovedAndNoOtherOne) {
  // Positive control: before any rule everything reaches the LAN, IPv4 and IPv6.
  const Targets all_open = {{kGateway4, true}, {kFarHost, true}, {kGateway6, true}};
  expect_lan(all_open, "before the rules");

  must("nft", {"add", "table", "inet", "someone_else"});
  ASSERT_TRUE(firewall_->apply(kBlock));
  ASSERT_TRUE(firewall_->apply(kBlock)) << "applying again replaces the table";
  expect_lan({{kGateway4, false}, {kFarHost, false}, {kGateway6, false}}, "blocked");
  EXPECT_TRUE(table_present("someone_else"));

  ASSERT_TRUE(firewall_->remove());
  EXPECT_FALSE(table_present("tavrisol"));
  EXPECT_TRUE(table_present("someone_else"));
  expect_lan(all_open, "rules removed");
  ASSERT_TRUE(firewall_->remove()) << "removing again finds nothing and succeeds";
  must("nft", {"delete", "table", "inet", "someone_else"});
}

TEST_F(FirewallNamespaceTest, BrokenRuleSetLeavesTheRulesInPlaceAsTheyWere) {
  ASSERT_TRUE(firewall_->apply(kBlock));
  platform::FirewallRules broken{
      "table inet tavrisol\ndelete table inet tavrisol\n"
      "table inet tavrisol { chain output { nonsense } }\n",
      {}};
  const auto failed = firewall_->apply(broken);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("syntax error"), std::string::npos) << failed.error().text();
  // The transaction was refused as a whole: the block still holds.
  EXPECT_EQ(udp_attempt(kGateway4, kPort), EPERM);
}

// Takes CAP_NET_ADMIN away from this process for good: from the bounding set (so a
// program it starts as root does not get it back) and from its own sets.
bool drop_net_admin() {
  if (::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const std::uint32_t bit = 1u << (CAP_NET_ADMIN % 32);
  auto& set = data[CAP_NET_ADMIN / 32];
  set.effective &= ~bit;
  set.permitted &= ~bit;
  set.inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(FirewallNamespaceTest, WithoutTheRightsNothingIsChanged) {
  EXPECT_TRUE(firewall_->has_rights());
  // In a child: capabilities are per thread, and the child must not take this process's.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    std::string line;
    if (!drop_net_admin()) {
      line = "cannot drop CAP_NET_ADMIN";
    } else {
      auto firewall = platform::make_system_firewall();
      const auto applied = firewall->apply(kBlock);
      line = std::string(firewall->has_rights() ? "rights" : "no rights") + "|" +
             (applied ? std::string("applied") : applied.error().text());
    }
    (void)!::write(report[1], line.data(), line.size());
    _exit(0);
  }
  ::close(report[1]);
  std::string line;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, n);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(line.substr(0, line.find('|')), "no rights") << line;
  EXPECT_NE(line.find("Operation not permitted"), std::string::npos) << line;
  EXPECT_FALSE(table_present("tavrisol"));
}

bool set_up_namespace(const std::string& outer) {
  if (link_target("/proc/self/ns/net") == outer) {
    std::cerr << "not in a private network namespace; refusing to run\n";
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::cerr << "cannot make the mounts private: " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
}

}  // namespace
}  // namespace tavrisol

int main(int argc, char** argv) {
  using namespace tavrisol;
  if (argc >= 2 && std::strncmp(argv[1], kInside, std::strlen(kInside)) == 0) {
    if (!set_up_namespace(argv[1] + std::strlen(kInside) + 1)) return 1;
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    ::testing::InitGoogleTest(&count, args.data());
    if (platform::run_hidden_command("nft", {"--version"}).has_value() == false) {
      std::puts("SKIPPED: the nft tool (Debian nftables) is missing");
      return kSkip;
    }
    int result = 1;
    try {
      FirewallNamespaceTest::lan_ = std::make_unique<Lan>();
      result = RUN_ALL_TESTS();
    } catch (const std::exception& e) {
      std::cerr << "cannot build the test network: " << e.what() << "\n";
    }
    FirewallNamespaceTest::lan_.reset();
    return result;
  }
  if (::geteuid() != 0) {
    std::puts("SKIPPED: the firewall tests need root to create private network namespaces");
    return kSkip;
  }
  const std::string self = link_target("/proc/self/exe");
  const std::string outer = std::string(kInside) + "=" + link_target("/proc/self/ns/net");
  std::vector<const char*> args{"unshare", "--net", "--mount", "--", self.c_str(), outer.c_str()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(stdout);
  ::execvp("unshare", const_cast<char* const*>(args.data()));
  std::perror("unshare");
  return 1;
}
