// The Linux routing plans run for real, as root, inside a network namespace of the test's
// own: a TUN device named Tavrisol, a veth pair with two stand-in default routes.
// POSIX only: the fakes are shell scripts and the checks use POSIX process calls.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "platform/process.hpp"
#include "routing_plan.hpp"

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

TEST(LinuxRoutingInNamespace, SetUpAndTearDownChangeTheRoutingTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace; skipped";
  Namespace ns("tavrisol-test-" + std::to_string(::getpid()));
  if (auto problem = ns.create(); !problem.empty()) {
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
           // Another program's split route on the same prefix: the tear-down leaves it.
           {"ip", "route", "add", "0.0.0.0/1", "via", "192.0.2.99", "metric", "50"},
           {"ip", "tuntap", "add", "dev", "Tavrisol", "mode", "tun"}}) {
    ASSERT_NO_FATAL_FAILURE(ns.must(line));
  }
  const Lines before = ns.routes();

  const auto& routing = kLinuxRouting;
  const std::string gateway =
      routing.gateway_from_output(ns.run(routing.gateway_query()).stdout_bytes);
  EXPECT_EQ(gateway, "192.0.2.1");

  // Twice, as after a connect without a disconnect: the second adds fail and change nothing.
  ns.run_plan(routing.set_up("203.0.113.5", gateway));
  const Lines once = ns.routes();
  ns.run_plan(routing.set_up("203.0.113.5", gateway));
  const Lines routes = ns.routes();
  EXPECT_EQ(routes, once);

  auto linkdown = [](std::string line) { return line + " linkdown"; };  // no reader on the TUN
  EXPECT_TRUE(has(routes, linkdown("0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3")));
  EXPECT_TRUE(has(routes, linkdown("128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3")));
  EXPECT_TRUE(has(routes, "203.0.113.5 via 192.0.2.1 dev uplink metric 5"));
  EXPECT_TRUE(has(routes, linkdown("10.0.85.0/24 dev Tavrisol proto kernel scope link src 10.0.85.2")));
  EXPECT_EQ(routes.size(), before.size() + 4) << testing::PrintToString(routes);
  const std::string link = ns.run({"ip", "-o", "link", "show", "dev", "Tavrisol"}).stdout_bytes;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  // Where traffic goes: everything to the adapter, the server through the old gateway.
  EXPECT_NE(ns.route_to("198.51.100.20").find("via 10.0.85.1 dev Tavrisol"), std::string::npos);
  EXPECT_NE(ns.route_to("203.0.113.5").find("via 192.0.2.1 dev uplink"), std::string::npos);

  ns.run_plan(routing.tear_down("203.0.113.5"));
  Lines after = ns.routes();
  // The adapter's own address stays (it goes with the adapter); the rest is as before.
  after.erase(std::remove(after.begin(), after.end(),
                          linkdown("10.0.85.0/24 dev Tavrisol proto kernel scope link src 10.0.85.2")),
              after.end());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tavrisol

#endif  // _WIN32
