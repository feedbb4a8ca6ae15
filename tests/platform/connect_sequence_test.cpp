// The connect and disconnect sequences through the command surface, with a fake engine,
// a fake adapter program and fake route tools first on PATH that record what they got.
// POSIX only: the fakes are shell scripts and the checks use POSIX process calls.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>

#include "commands.hpp"
#include "helpers/test_support.hpp"
#include "platform/process.hpp"
#include "text.hpp"
#include "tunnel_manager.hpp"
#include "utc_time.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using Lines = std::vector<std::string>;

const fs::path kHelpers = fs::path(__FILE__).parent_path().parent_path() / "helpers";

const std::string kVnextConfig =
    R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.5","port":443,"users":[{"id":"secret"}]}]}}]})";
const std::string kServersConfig =
    R"({"outbounds":[{"protocol":"shadowsocks","settings":{"servers":[{"address":"198.51.100.7","port":8388}]}}]})";
const std::string kNoAddressConfig = R"({"outbounds":[{"protocol":"freedom"}]})";
const std::string kNotJson = "this is not JSON {\x01\xff\n";

Lines lines_of(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Lines fields_of(const std::string& line) {
  Lines fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

void install(const fs::path& script, const fs::path& target) {
  fs::copy_file(script, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all);
}

// A full-system set-up: the adapter checked, the routes added, then listed to check them.
Lines set_up_lines(const std::string& server) {
  Lines lines = {"ip -o link show dev Tavrisol", "ip -4 route show default"};
  if (!server.empty()) lines.push_back("ip -4 route add " + server + "/32 via 192.0.2.1 metric 5");
  for (const char* line :
       {"ip -4 addr replace 10.0.85.2/24 dev Tavrisol", "ip link set dev Tavrisol up",
        "ip -4 route add 0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3",
        "ip -4 route add 128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3", "ip -4 route show"}) {
    lines.push_back(line);
  }
  return lines;
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Full-system mode allowed, whoever runs the tests.
class GrantedRights final : public platform::NetworkRights {
 public:
  Expected<void, std::string> check() override { return {}; }
};

Lines tear_down_lines(const std::string& server) {
  Lines lines;
  if (!server.empty()) lines.push_back("ip -4 route del " + server + "/32 metric 5");
  lines.push_back("ip -4 route del 0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3");
  lines.push_back("ip -4 route del 128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3");
  return lines;
}

// The proxy mode as the desktop settings hold it: "'manual'" or "'none'".
std::string system_proxy_mode() {
  auto output =
      platform::run_hidden_command("gsettings", {"get", "org.gnome.system.proxy", "mode"});
  return output ? std::string(trim_ascii(output->stdout_bytes)) : output.error().text();
}

class ConnectSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_ / "resources");
    fs::create_directories(bin_);
    fs::create_directories(log_);
    install(kHelpers / "fake_tool.sh", bin_ / "ip");
    // Every route command of these tests must reach the fakes, never the real tools.
    auto probe = platform::run_hidden_command("ip", {"fake-probe"});
    ASSERT_TRUE(probe && probe->stdout_bytes == "fake\n") << "the fake ip is not first on PATH";
  }

  void make_manager(bool with_adapter) {
    install(kHelpers / "fake_engine.sh", app_ / "resources" / "xray");
    if (with_adapter) install(kHelpers / "fake_tun2socks.sh", app_ / "resources" / "tun2socks");
    create_manager();
  }

  void create_manager(SystemEngineLocations engine_locations = {}) {
    TunnelTimings timings;
    timings.engine_start_wait = std::chrono::milliseconds(400);
    timings.adapter_start_wait = std::chrono::milliseconds(50);
    auto platform = test::system_platform(app_, data_);
    platform->rights = std::make_unique<GrantedRights>();
    core_ = test::make_core(std::move(platform), timings, std::move(engine_locations));
    manager_ = test::manager_of(*core_);
    // The configurations' servers are not ours: the latency probe stays off the network.
    manager_->latency_probe = test::loopback_only_probe();
  }

  CommandAnswer command(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return core_->call(name, std::move(args));
  }
  CommandAnswer connect(const std::string& config) {
    return command("vpn_connect", {{"configJson", config}});
  }
  CommandAnswer disconnect() { return command("vpn_disconnect"); }

  TunnelStatus status() {
    return test::with_connection(*core_, [](auto& tunnel) { return tunnel.status; });
  }
  TrafficStats stats() {
    return test::with_connection(*core_, [](auto& tunnel) { return tunnel.stats; });
  }
  std::optional<std::string> server_address() {
    return test::with_connection(*core_, [](auto& tunnel) { return tunnel.server_address; });
  }
  bool holds_engine() {
    return test::with_connection(*core_, [](auto& tunnel) { return tunnel.engine != nullptr; });
  }
  bool holds_adapter() {
    return test::with_connection(*core_, [](auto& tunnel) { return tunnel.adapter != nullptr; });
  }

  // The engine and adapter fakes run on in the background and write their line whenever
  // they get to it, possibly after the connect has returned: these wait (bounded) until
  // `count` lines are there.
  Lines background_lines(const fs::path& log, std::size_t count) {
    Lines lines;
    test::wait_until([&] {
      lines = lines_of(read_file(log));
      return lines.size() >= count;
    });
    return lines;
  }
  Lines engine_starts(std::size_t count = 0) {
    return background_lines(log_ / "engine.log", count);
  }
  Lines adapter_starts(std::size_t count = 0) {
    return background_lines(log_ / "adapter.log", count);
  }
  static pid_t pid_of(const std::string& line) { return std::stoi(fields_of(line).at(0)); }
  Lines tool_runs() { return lines_of(read_file(log_ / "tools.log")); }
  void forget_tool_runs() { fs::remove(log_ / "tools.log"); }

  // What every disconnect leaves, whatever came before.
  void expect_disconnected_state() {
    EXPECT_EQ(status(), TunnelStatus::disconnected);
    EXPECT_EQ(stats(), TrafficStats{});
    EXPECT_EQ(server_address(), std::nullopt);
    EXPECT_FALSE(holds_engine());
    EXPECT_FALSE(holds_adapter());
    for (const auto& line : engine_starts()) EXPECT_FALSE(process_exists(pid_of(line))) << line;
    for (const auto& line : adapter_starts()) EXPECT_FALSE(process_exists(pid_of(line))) << line;
  }

  test::ScopedEnv settings_backend_{"GSETTINGS_BACKEND", "keyfile"};
  test::ScopedEnv settings_home_{"XDG_CONFIG_HOME", test::process_settings_home().string()};
  test::TempDir root_;
  fs::path app_ = root_.path() / "app";
  fs::path data_ = root_.path() / "data";
  fs::path bin_ = root_.path() / "bin";
  fs::path log_ = root_.path() / "log";
  test::ScopedEnv path_env_{"PATH", bin_.string() + ":" + std::getenv("PATH")};
  test::ScopedEnv log_env_{"TAVRISOL_FAKE_LOG", log_.string()};
  test::ScopedEnv routes_env_{"TAVRISOL_FAKE_DEFAULT_ROUTES",
                              "default via 192.0.2.99 dev wlan0 metric 600\n"
                              "default via 192.0.2.1 dev eth0 proto dhcp metric 100\n"};
  test::ScopedEnv engine_env_{"TAVRISOL_FAKE_ENGINE", "stay"};
  std::unique_ptr<CoreService> core_;
  TunnelManager* manager_ = nullptr;
};

TEST_F(ConnectSequence, ProxyModeConnectThenDisconnect) {
  make_manager(/*with_adapter=*/false);
  const auto before = std::chrono::system_clock::now();
  testing::internal::CaptureStderr();
  const auto answer = connect(kVnextConfig);
  const std::string progress = testing::internal::GetCapturedStderr();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.dump(), "null");

  // The configuration, byte for byte, readable by the user only, in a folder of the user's.
  EXPECT_EQ(read_file(manager_->config_path), kVnextConfig);
  EXPECT_EQ(fs::status(manager_->config_path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(manager_->xray_dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(manager_->xray_dir), fs::directory_iterator()), 1)
      << "no temporary file is left beside the configuration";

  // The engine's command line and environment.
  const auto starts = engine_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  const auto fields = fields_of(starts[0]);
  EXPECT_EQ(Lines(fields.begin() + 1, fields.end()),
            (Lines{"XRAY_LOCATION_ASSET=" + manager_->xray_dir.string(), "run", "-c",
                   manager_->config_path.string()}));
  EXPECT_TRUE(process_exists(pid_of(starts[0])));

  EXPECT_EQ(progress, "[VPN] tun2socks not found \u2014 using proxy mode only\n");
  EXPECT_EQ(status(), TunnelStatus::connected);
  EXPECT_EQ(server_address(), "203.0.113.5");
  EXPECT_TRUE(tool_runs().empty()) << "proxy mode runs no route tool";
  EXPECT_EQ(system_proxy_mode(), "'manual'");

  // connected_since: the 24-character UTC form of a moment within the connect; the
  // counters are left as they were.
  auto record = stats();
  ASSERT_TRUE(record.connected_since);
  const std::string since = *record.connected_since;
  EXPECT_TRUE(std::regex_match(since, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << since;
  EXPECT_GE(since, utc_timestamp(before));
  EXPECT_LE(since, utc_timestamp(after));
  record.connected_since.reset();
  EXPECT_EQ(record, TrafficStats{});

  testing::internal::CaptureStderr();
  const auto down = disconnect();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[VPN] TUN routes cleaned up\n");
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_EQ(down.value.dump(), "null");
  EXPECT_EQ(tool_runs(), tear_down_lines("203.0.113.5"));
  expect_disconnected_state();
  EXPECT_EQ(system_proxy_mode(), "'none'");
  // The last configuration stays on disk.
  EXPECT_EQ(read_file(manager_->config_path), kVnextConfig);
}

// "Системный прокси" off: the user's own proxy setting stays through connect and
// disconnect; the next plain connect switches it as before, and its disconnect puts the
// user's setting back.
// The engine and the data files where a distribution's package puts them (stand-ins in the
// test's folder, after places that hold nothing): that engine is started, told the folder.
TEST_F(ConnectSequence, EngineAndDataFolderFromTheSystemsPlaces) {
  const fs::path share = root_.path() / "share" / "xray";
  fs::create_directories(share);
  write_file(share / "geoip.dat", "geoip");
  write_file(share / "geosite.dat", "geosite");
  install(kHelpers / "fake_engine.sh", bin_ / "system-xray");
  create_manager({{bin_ / "local-xray", bin_ / "system-xray"}, {root_.path() / "local", share}});
  EXPECT_EQ(manager_->xray_path, bin_ / "system-xray");

  const auto answer = connect(kVnextConfig);
  ASSERT_TRUE(answer.ok) << answer.error;
  const auto starts = engine_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(fields_of(starts[0]).at(1), "XRAY_LOCATION_ASSET=" + share.string());
  ASSERT_TRUE(disconnect().ok);
  expect_disconnected_state();
}

TEST_F(ConnectSequence, ProxyModeLeavesTheSystemProxyAloneWhenAsked) {
  make_manager(/*with_adapter=*/false);
  ASSERT_TRUE(
      platform::run_hidden_command("gsettings", {"set", "org.gnome.system.proxy", "mode", "auto"}));
  ASSERT_EQ(system_proxy_mode(), "'auto'");

  auto refused = command("vpn_connect", {{"configJson", kVnextConfig}, {"systemProxy", "no"}});
  EXPECT_EQ(refused.error,
            "vpn_connect: argument \"systemProxy\" must be true or false, got string \"no\"");
  EXPECT_TRUE(engine_starts().empty());

  auto up = command("vpn_connect", {{"configJson", kVnextConfig}, {"systemProxy", false}});
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_EQ(status(), TunnelStatus::connected);
  EXPECT_EQ(system_proxy_mode(), "'auto'");
  ASSERT_TRUE(disconnect().ok);
  EXPECT_EQ(system_proxy_mode(), "'auto'");

  ASSERT_TRUE(command("vpn_connect", {{"configJson", kVnextConfig}, {"systemProxy", true}}).ok);
  EXPECT_EQ(system_proxy_mode(), "'manual'");
  ASSERT_TRUE(disconnect().ok);
  EXPECT_EQ(system_proxy_mode(), "'auto'");
}

TEST_F(ConnectSequence, FullSystemModeConnectThenDisconnect) {
  make_manager(/*with_adapter=*/true);
  testing::internal::CaptureStderr();
  const auto answer = connect(kVnextConfig);
  const std::string progress = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(status(), TunnelStatus::connected);
  EXPECT_TRUE(stats().connected_since);

  EXPECT_EQ(progress,
            "[VPN] tun2socks started \u2014 full system VPN\n"
            "[VPN] Default gateway: 192.0.2.1\n"
            "[VPN] TUN routes configured \u2014 all traffic through VPN\n"
            "[VPN] Firewall: IPv6 outside the tunnel blocked\n");
  // The adapter program: its command line, working folder, still running.
  const auto adapters = adapter_starts(1);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(fields_of(adapters[0]),
            (Lines{fields_of(adapters[0])[0], manager_->xray_dir.string(), "-device",
                   "tun://Tavrisol", "-proxy", "socks5://127.0.0.1:10808"}));
  EXPECT_TRUE(process_exists(pid_of(adapters[0])));
  EXPECT_TRUE(process_exists(pid_of(engine_starts(1).at(0))));
  // The gateway query, then the set-up with the gateway of the lowest metric.
  EXPECT_EQ(tool_runs(), set_up_lines("203.0.113.5"));
  EXPECT_EQ(system_proxy_mode(), "'none'") << "full-system mode leaves the system proxy alone";

  forget_tool_runs();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(disconnect().ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[VPN] Firewall rules removed\n[VPN] TUN routes cleaned up\n");
  // No deletion is marked "(adapter still running)": the adapter stopped before them.
  EXPECT_EQ(tool_runs(), tear_down_lines("203.0.113.5"));
  expect_disconnected_state();
}

// Set-ups that cannot be completed: the connect goes on in proxy mode, with the adapter
// program stopped and whatever routes it added removed again.
TEST_F(ConnectSequence, GatewayQueryWithoutDefaultRouteFallsBackToProxyMode) {
  test::ScopedEnv no_routes("TAVRISOL_FAKE_DEFAULT_ROUTES", "");
  make_manager(/*with_adapter=*/true);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(connect(kVnextConfig).ok);
  const std::string progress = testing::internal::GetCapturedStderr();
  EXPECT_NE(progress.find("[VPN] Default gateway: \n"), std::string::npos) << progress;
  // The host route cannot be added without a gateway: the check finds it missing.
  EXPECT_NE(progress.find("[VPN] routes missing: 203.0.113.5/32 via  \u2014 falling back to "
                          "proxy mode\n"),
            std::string::npos)
      << progress;
  Lines expected = set_up_lines("203.0.113.5") + tear_down_lines("203.0.113.5");
  expected.at(2) = "ip -4 route add 203.0.113.5/32 via  metric 5";
  EXPECT_EQ(tool_runs(), expected);
  EXPECT_EQ(status(), TunnelStatus::connected);
  EXPECT_FALSE(holds_adapter());
  EXPECT_FALSE(process_exists(pid_of(adapter_starts(1).at(0))));
  EXPECT_EQ(system_proxy_mode(), "'manual'");
  EXPECT_TRUE(read_file(log_ / "routes.table").empty()) << "the split routes were removed";
  ASSERT_TRUE(disconnect().ok);
  expect_disconnected_state();
}

TEST_F(ConnectSequence, RouteToolThatCannotBeStartedFallsBackToProxyMode) {
  make_manager(/*with_adapter=*/true);
  // A search path without any ip: only the fakes' own helpers.
  const fs::path tools = root_.path() / "tools";
  fs::create_directories(tools);
  for (const char* helper : {"sleep", "basename", "cat"}) {
    auto found = platform::run_hidden_command("sh", {"-c", std::string("command -v ") + helper});
    ASSERT_TRUE(found && found->status.code == 0) << helper;
    fs::create_symlink(std::string(trim_ascii(found->stdout_bytes)), tools / helper);
  }
  fs::remove(bin_ / "ip");
  test::ScopedEnv path("PATH", bin_.string() + ":" + tools.string());
  ASSERT_FALSE(platform::run_hidden_command("ip", {"fake-probe"}));

  testing::internal::CaptureStderr();
  const auto answer = connect(kVnextConfig);
  const std::string progress = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(status(), TunnelStatus::connected);
  // Without the tool the adapter cannot be seen: proxy mode, no route set up.
  EXPECT_NE(progress.find("[VPN] adapter Tavrisol not found \u2014 falling back to proxy mode\n"),
            std::string::npos)
      << progress;
  EXPECT_TRUE(tool_runs().empty());
  EXPECT_FALSE(holds_adapter());
  ASSERT_TRUE(disconnect().ok);
  expect_disconnected_state();
}

TEST_F(ConnectSequence, FailingRouteToolsFallBackToProxyMode) {
  test::ScopedEnv failing("TAVRISOL_FAKE_TOOL_EXIT", "2");
  make_manager(/*with_adapter=*/true);
  const auto answer = connect(kVnextConfig);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(status(), TunnelStatus::connected);
  EXPECT_EQ(tool_runs(), Lines{"ip -o link show dev Tavrisol"});
  EXPECT_FALSE(holds_adapter());
  EXPECT_EQ(system_proxy_mode(), "'manual'");
  ASSERT_TRUE(disconnect().ok);
  expect_disconnected_state();
}

TEST_F(ConnectSequence, EngineMissing) {
  // No engine anywhere: the error names every place looked at.
  create_manager({{bin_ / "local-xray", bin_ / "xray"}, {}});
  const auto answer = connect(kVnextConfig);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "XRay not found at " + quoted_path(app_ / "resources" / "xray") + ", " +
                              quoted_path(bin_ / "local-xray") + ", " + quoted_path(bin_ / "xray") +
                              " or " + quoted_path(data_ / "xray" / "xray"));
  EXPECT_EQ(status(), TunnelStatus::disconnected);
  EXPECT_FALSE(fs::exists(manager_->config_path));
  EXPECT_EQ(server_address(), std::nullopt);
  ASSERT_TRUE(disconnect().ok);
  expect_disconnected_state();
}

TEST_F(ConnectSequence, ConfigurationNotWritable) {
  make_manager(/*with_adapter=*/false);
  fs::create_directories(manager_->config_path / "in-the-way");
  const auto answer = connect(kVnextConfig);
  EXPECT_EQ(answer.error, "Failed to write config: Is a directory (os error 21)");
  EXPECT_EQ(status(), TunnelStatus::disconnected);
  EXPECT_FALSE(fs::exists(log_ / "engine.log")) << "no engine was started";
  EXPECT_EQ(server_address(), std::nullopt);
}

TEST_F(ConnectSequence, EngineThatCannotBeStarted) {
  make_manager(/*with_adapter=*/false);
  fs::permissions(manager_->xray_path, fs::perms::owner_read | fs::perms::owner_write);
  const auto answer = connect(kVnextConfig);
  EXPECT_EQ(answer.error, "Failed to start XRay: Permission denied (os error 13)");
  EXPECT_EQ(status(), TunnelStatus::error);
  EXPECT_EQ(read_file(manager_->config_path), kVnextConfig);
  EXPECT_EQ(server_address(), "203.0.113.5");
  ASSERT_TRUE(disconnect().ok);
  expect_disconnected_state();
}

TEST_F(ConnectSequence, EngineThatEndsAtOnce) {
  make_manager(/*with_adapter=*/true);
  struct Case {
    const char* behaviour;
    const char* error;
  } cases[] = {
      {"exit:0", "XRay exited with code: Some(0)"},
      {"exit:23", "XRay exited with code: Some(23)"},
      {"exit:255", "XRay exited with code: Some(255)"},
      {"signal", "XRay exited with code: None (killed by signal 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    test::ScopedEnv behaviour("TAVRISOL_FAKE_ENGINE", c.behaviour);
    testing::internal::CaptureStderr();
    const auto answer = connect(kVnextConfig);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no adapter step was reached";
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(status(), TunnelStatus::error);
    // The ended engine stays in its slot until the disconnect clears it.
    EXPECT_TRUE(holds_engine());
    EXPECT_FALSE(fs::exists(log_ / "adapter.log"));
    EXPECT_FALSE(stats().connected_since);
    ASSERT_TRUE(disconnect().ok);
    expect_disconnected_state();
  }
}

TEST_F(ConnectSequence, ServerAddressAcrossConnectsWithoutDisconnect) {
  make_manager(/*with_adapter=*/true);
  struct Step {
    const std::string* config;
    const char* address;  // stored and used for the host route afterwards
  } steps[] = {
      {&kVnextConfig, "203.0.113.5"},
      {&kServersConfig, "198.51.100.7"},
      {&kNoAddressConfig, "198.51.100.7"},  // neither pointer: the previous one is kept
  };
  size_t started = 0;
  std::string previous;
  for (const auto& step : steps) {
    SCOPED_TRACE(*step.config);
    forget_tool_runs();
    const auto answer = connect(*step.config);
    ASSERT_TRUE(answer.ok) << answer.error;
    ++started;
    EXPECT_EQ(read_file(manager_->config_path), *step.config);
    EXPECT_EQ(server_address(), step.address);
    // The tunnel before is taken down first, its routes with it.
    EXPECT_EQ(tool_runs(),
              (started == 1 ? Lines{} : tear_down_lines(previous)) + set_up_lines(step.address));
    previous = step.address;
    EXPECT_EQ(status(), TunnelStatus::connected);
    // Only the newest engine and adapter run: each earlier one ended when replaced.
    const auto engines = engine_starts(started);
    const auto adapters = adapter_starts(started);
    ASSERT_EQ(engines.size(), started);
    ASSERT_EQ(adapters.size(), started);
    for (size_t i = 0; i < started; ++i) {
      EXPECT_EQ(process_exists(pid_of(engines[i])), i + 1 == started) << engines[i];
      EXPECT_EQ(process_exists(pid_of(adapters[i])), i + 1 == started) << adapters[i];
    }
  }
  forget_tool_runs();
  ASSERT_TRUE(disconnect().ok);
  EXPECT_EQ(tool_runs(), tear_down_lines("198.51.100.7"));
  expect_disconnected_state();
}

// A configuration that is not a JSON object is refused before anything is written or
// started: the tunnel already up stays as it was.
TEST_F(ConnectSequence, ConfigurationThatIsNotJsonIsRefusedAndTheTunnelStays) {
  make_manager(/*with_adapter=*/false);
  ASSERT_TRUE(connect(kVnextConfig).ok);
  const auto refused = connect(kNotJson);
  EXPECT_EQ(refused.error, "Invalid config: the configuration must be a JSON object");
  EXPECT_EQ(read_file(manager_->config_path), kVnextConfig);
  EXPECT_EQ(status(), TunnelStatus::connected);
  EXPECT_EQ(engine_starts(1).size(), 1u);
  ASSERT_TRUE(disconnect().ok);
}

TEST_F(ConnectSequence, AddressFromNoConfigurationGivesNoHostRoute) {
  make_manager(/*with_adapter=*/true);
  ASSERT_TRUE(connect(kNoAddressConfig).ok);
  EXPECT_EQ(server_address(), std::nullopt);
  EXPECT_EQ(tool_runs(), set_up_lines(""));
  forget_tool_runs();
  ASSERT_TRUE(disconnect().ok);
  EXPECT_EQ(tool_runs(), tear_down_lines(""));
}

TEST_F(ConnectSequence, AdapterProgramThatCannotBeStarted) {
  make_manager(/*with_adapter=*/true);
  fs::permissions(manager_->tun2socks_path, fs::perms::owner_read | fs::perms::owner_write);
  testing::internal::CaptureStderr();
  const auto answer = connect(kServersConfig);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[VPN] tun2socks failed to start: Permission denied (os error 13) \u2014 falling "
            "back to proxy mode\n");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(status(), TunnelStatus::connected);
  EXPECT_TRUE(tool_runs().empty());
  EXPECT_FALSE(holds_adapter());
  EXPECT_EQ(system_proxy_mode(), "'manual'") << "the fall-back switches the system proxy on";
  ASSERT_TRUE(disconnect().ok);
  expect_disconnected_state();
  EXPECT_EQ(system_proxy_mode(), "'none'");
}

TEST_F(ConnectSequence, DisconnectWithoutConnectAndTwiceInARow) {
  make_manager(/*with_adapter=*/true);
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStderr();
    const auto answer = disconnect();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[VPN] TUN routes cleaned up\n");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value.dump(), "null");
    expect_disconnected_state();
    EXPECT_EQ(system_proxy_mode(), "'none'");
  }
  EXPECT_EQ(tool_runs().size(), 4u);

  ASSERT_TRUE(connect(kVnextConfig).ok);
  for (int round = 0; round < 2; ++round) {
    forget_tool_runs();
    ASSERT_TRUE(disconnect().ok);
    // The second finds no server address any more: only the two halves.
    EXPECT_EQ(tool_runs(), tear_down_lines(round == 0 ? "203.0.113.5" : ""));
    expect_disconnected_state();
  }
}

// A child killed from outside after the connect: the watch notices it without anyone
// asking, the tunnel is taken down and the status reads "error".
TEST_F(ConnectSequence, ChildKilledFromOutsideTakesTheTunnelDown) {
  struct Case {
    const char* name;
    bool with_adapter;
    bool kill_adapter;
  } cases[] = {
      {"engine, proxy mode", false, false},
      {"engine, full-system mode", true, false},
      {"adapter program", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_);
    fs::create_directories(log_);
    make_manager(c.with_adapter);
    ASSERT_TRUE(connect(kVnextConfig).ok);
    EXPECT_EQ(system_proxy_mode(), c.with_adapter ? "'none'" : "'manual'");
    const pid_t engine = pid_of(engine_starts(1).at(0));
    const pid_t victim = c.kill_adapter ? pid_of(adapter_starts(1).at(0)) : engine;
    forget_tool_runs();

    testing::internal::CaptureStderr();
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    const bool dropped = test::wait_until(
        [&] { return command("vpn_get_status").value == "error"; }, std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - killed_at;
    const std::string progress = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dropped) << progress;
    std::cout << c.name << ": status \"error\" "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the kill\n";
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_NE(progress.find(c.kill_adapter
                                ? "[VPN] Tunnel dropped: tun2socks exited with code: None "
                                  "(killed by signal 9)\n"
                                : "[VPN] Tunnel dropped: XRay exited with code: None (killed by "
                                  "signal 9)\n"),
              std::string::npos)
        << progress;
    // Everything the tunnel held is undone, the other child included.
    EXPECT_EQ(tool_runs(), tear_down_lines("203.0.113.5"));
    EXPECT_FALSE(process_exists(engine));
    if (c.with_adapter) EXPECT_FALSE(process_exists(pid_of(adapter_starts(1).at(0))));
    EXPECT_FALSE(holds_engine());
    EXPECT_FALSE(holds_adapter());
    EXPECT_EQ(system_proxy_mode(), "'none'");
    EXPECT_TRUE(!fs::exists(log_ / "routes.table") || read_file(log_ / "routes.table").empty());
    ASSERT_TRUE(disconnect().ok);
    expect_disconnected_state();
  }
}

TEST_F(ConnectSequence, StatusAndCommandsWaitForARunningConnect) {
  make_manager(/*with_adapter=*/false);
  manager_->timings.engine_start_wait = std::chrono::milliseconds(800);
  // Both are queued on the manager lock in this order; the status answer is the one the
  // connect ends with, never "connecting".
  auto first =
      asio::co_spawn(core_->runtime().executor(),
                     run_command("vpn_connect", {{"configJson", kVnextConfig}}, core_->target()),
                     asio::use_future);
  ASSERT_TRUE(test::wait_until([&] { return core_->state()->mutex().is_locked(); }));
  const auto begun = std::chrono::steady_clock::now();
  const auto status_answer = command("vpn_get_status");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(500));
  EXPECT_EQ(status_answer.value.dump(), "\"connected\"");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(first.get().ok);
  ASSERT_TRUE(disconnect().ok);
}

}  // namespace
}  // namespace tavrisol

#endif  // _WIN32
