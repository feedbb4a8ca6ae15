// The Linux routing plans run for real, as root, inside a network namespace of the test's
// own: a TUN device named Tavrisol, a veth pair with two stand-in default routes; first
// the plans alone, then a whole full-system connect and disconnect.
// POSIX only: the fakes are shell scripts and the checks use POSIX process calls.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "commands.hpp"
#include "helpers/test_support.hpp"
#include "platform/process.hpp"
#include "routing_plan.hpp"
#include "tunnel_manager.hpp"

namespace tavrisol {
namespace {

using Lines = std::vector<std::string>;

class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  ~Namespace() {
    if (created_) (void)platform::run_hidden_command("ip", {"netns", "del", name_});
  }
  // Creates it; the tool's complaint when that fails.
  std::string create() {
    auto made = platform::run_hidden_command("ip", {"netns", "add", name_});
    if (!made) return made.error().text();
    if (made->status.code != 0) return made->stderr_bytes;
    created_ = true;
    return {};
  }
  // Runs a command line inside the namespace.
  platform::CommandOutput run(const CommandLine& line) {
    std::vector<std::string> args = {"netns", "exec", name_};
    args.insert(args.end(), line.begin(), line.end());
    auto output = platform::run_hidden_command("ip", args);
    EXPECT_TRUE(output) << (output ? "" : output.error().text());
    return output ? *output : platform::CommandOutput{};
  }
  void must(const CommandLine& line) {
    auto output = run(line);
    ASSERT_EQ(output.status.code, 0) << line[0] << " " << line[1] << ": " << output.stderr_bytes;
  }
  void run_plan(const CommandPlan& plan) {
    for (const auto& line : plan) run(line);  // outcomes ignored, as in the sequences
  }
  Lines routes() {
    Lines lines;
    std::istringstream in(run({"ip", "-4", "route", "show"}).stdout_bytes);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string route_to(const std::string& address) {
    return run({"ip", "-4", "-o", "route", "get", address}).stdout_bytes;
  }

 private:
  std::string name_;
  bool created_ = false;
};

bool has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Strips the " linkdown" mark the kernel adds while no program holds the TUN device.
Lines without_linkdown(Lines lines) {
  for (auto& line : lines) {
    if (const auto at = line.find(" linkdown"); at != std::string::npos) line.erase(at, 9);
  }
  return lines;
}

const std::string kAdapterSubnet =
    "10.0.85.0/24 dev Tavrisol proto kernel scope link src 10.0.85.2";

// A namespace of the test's own with a stand-in uplink: a veth pair, two default routes
// (metrics 600 and 100) and another program's split route on 0.0.0.0/1.
class RoutingNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace; skipped";
    if (auto problem = ns_.create(); !problem.empty()) {
      GTEST_SKIP() << "cannot create a network namespace here: " << problem;
    }
    for (const CommandLine& line : std::vector<CommandLine>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "uplink", "type", "veth", "peer", "name", "uplink-peer"},
             {"ip", "link", "set", "uplink-peer", "up"},
             {"ip", "addr", "add", "192.0.2.10/24", "dev", "uplink"},
             {"ip", "link", "set", "uplink", "up"},
             {"ip", "route", "add", "default", "via", "192.0.2.99", "metric", "600"},
             {"ip", "route", "add", "default", "via", "192.0.2.1", "metric", "100"},
             {"ip", "route", "add", "0.0.0.0/1", "via", "192.0.2.99", "metric", "50"}}) {
      ASSERT_NO_FATAL_FAILURE(ns_.must(line));
    }
  }

  const std::string name_ = "tavrisol-test-" + std::to_string(::getpid());
  Namespace ns_{name_};
};

TEST_F(RoutingNamespace, SetUpAndTearDownChangeTheRoutingTable) {
  ASSERT_NO_FATAL_FAILURE(ns_.must({"ip", "tuntap", "add", "dev", "Tavrisol", "mode", "tun"}));
  const Lines before = ns_.routes();

  const auto& routing = kLinuxRouting;
  const std::string gateway =
      routing.gateway_from_output(ns_.run(routing.gateway_query()).stdout_bytes);
  EXPECT_EQ(gateway, "192.0.2.1");

  // Twice, as after a connect without a disconnect: the second adds fail and change nothing.
  ns_.run_plan(routing.set_up("203.0.113.5", gateway));
  const Lines once = ns_.routes();
  ns_.run_plan(routing.set_up("203.0.113.5", gateway));
  const Lines routes = without_linkdown(ns_.routes());
  EXPECT_EQ(routes, without_linkdown(once));

  EXPECT_TRUE(has(routes, "0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3"));
  EXPECT_TRUE(has(routes, "128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3"));
  EXPECT_TRUE(has(routes, "203.0.113.5 via 192.0.2.1 dev uplink metric 5"));
  EXPECT_TRUE(has(routes, kAdapterSubnet));
  EXPECT_EQ(routes.size(), before.size() + 4) << testing::PrintToString(routes);
  const std::string link = ns_.run({"ip", "-o", "link", "show", "dev", "Tavrisol"}).stdout_bytes;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  // Where traffic goes: everything to the adapter, the server through the old gateway.
  EXPECT_NE(ns_.route_to("198.51.100.20").find("via 10.0.85.1 dev Tavrisol"), std::string::npos);
  EXPECT_NE(ns_.route_to("203.0.113.5").find("via 192.0.2.1 dev uplink"), std::string::npos);

  ns_.run_plan(routing.tear_down("203.0.113.5"));
  Lines after = without_linkdown(ns_.routes());
  // The adapter's own address stays (it goes with the adapter); the rest is as before.
  after.erase(std::remove(after.begin(), after.end(), kAdapterSubnet), after.end());
  EXPECT_EQ(after, before);
}

// The whole full-system connect and disconnect against the namespace's routing table: the
// route tool on PATH enters the namespace, and the fake adapter program makes the TUN
// device named Tavrisol there (a persistent one, so the tear-down's deletions of the two
// halves meet real routes) and stays up.
TEST_F(RoutingNamespace, FullSystemConnectAndDisconnect) {
  std::string real_ip;
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(candidate, X_OK) == 0) {
      real_ip = candidate;
      break;
    }
  }
  if (real_ip.empty()) GTEST_SKIP() << "no ip program found; skipped";
  namespace fs = std::filesystem;
  test::TempDir root;
  const fs::path bin = root.path() / "bin", app = root.path() / "app";
  fs::create_directories(bin);
  fs::create_directories(app / "resources");
  const std::string enter = "exec " + real_ip + " netns exec " + name_ + " ";
  auto script = [](const fs::path& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  script(bin / "ip", enter + real_ip + " \"$@\"");
  script(app / "resources" / "xray", "exec sleep 60");
  script(app / "resources" / "tun2socks", real_ip + " netns exec " + name_ + " " + real_ip +
                                              " tuntap add dev Tavrisol mode tun\n" +
                                              "exec sleep 60");
  test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  test::ScopedEnv settings("GSETTINGS_BACKEND", "memory");

  const Lines before = ns_.routes();
  TunnelTimings timings;
  timings.engine_start_wait = std::chrono::milliseconds(200);
  // Room for the fake adapter's device on a busy machine.
  timings.adapter_start_wait = std::chrono::milliseconds(3000);
  auto core = test::make_core(test::system_platform(app, root.path() / "data"), timings);
  auto command = [&](const std::string& name, nlohmann::json args) {
    return core->call(name, std::move(args));
  };

  const std::string config =
      R"({"outbounds":[{"settings":{"vnext":[{"address":"203.0.113.5","port":443}]}}]})";
  const auto answer = command("vpn_connect", {{"configJson", config}});
  ASSERT_TRUE(answer.ok) << answer.error;
  const Lines routes = without_linkdown(ns_.routes());
  EXPECT_TRUE(has(routes, "0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3"));
  EXPECT_TRUE(has(routes, "128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3"));
  EXPECT_TRUE(has(routes, "203.0.113.5 via 192.0.2.1 dev uplink metric 5"));
  EXPECT_TRUE(has(routes, kAdapterSubnet));
  EXPECT_EQ(routes.size(), before.size() + 4) << testing::PrintToString(routes);
  EXPECT_NE(ns_.route_to("198.51.100.20").find("dev Tavrisol"), std::string::npos);

  const auto down = command("vpn_disconnect", nlohmann::json::object());
  ASSERT_TRUE(down.ok) << down.error;
  // The host route and both halves are gone, another program's split route stays; the
  // adapter's own subnet stays with the (persistent) device.
  Lines after = without_linkdown(ns_.routes());
  after.erase(std::remove(after.begin(), after.end(), kAdapterSubnet), after.end());
  EXPECT_EQ(after, before);
  EXPECT_EQ(command("vpn_get_status", nlohmann::json::object()).value, "disconnected");
}

}  // namespace
}  // namespace tavrisol

#endif  // _WIN32
