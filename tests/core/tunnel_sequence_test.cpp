// The connect, disconnect and statistics sequences against the fake platform: the exact
// calls each makes, in order, on the main paths and on each failure. Nothing touches the
// system, so the Windows sequence runs on any host as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "config_guard.hpp"
#include "firewall_plan.hpp"
#include "helpers/fake_platform.hpp"
#include "helpers/test_support.hpp"
#include "log_sink.hpp"
#include "routing_plan.hpp"
#include "text.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using platform::ExitStatus;
using platform::OsError;

constexpr char kConfig[] =
    R"({"outbounds":[{"settings":{"vnext":[{"address":"203.0.113.5","port":443}]}}]})";
// No server address: the statistics probe stays off the network.
constexpr char kConfigWithoutServer[] = R"({"outbounds":[]})";
// The table after a set-up for 203.0.113.5, as the route listing prints it.
constexpr char kRoutesAfterSetUp[] =
    "0.0.0.0/0 192.0.2.1\r\n0.0.0.0/1 10.0.85.1\r\n128.0.0.0/1 10.0.85.1\r\n"
    "203.0.113.5/32 192.0.2.1\r\n";

platform::CommandOutput output(std::string stdout_bytes, int code = 0) {
  return platform::CommandOutput{std::move(stdout_bytes), "", {code, 0}};
}

std::string line_of(const CommandLine& line) {
  std::string text;
  for (const auto& word : line) text += (text.empty() ? "" : " ") + word;
  return text;
}

const std::string kAdapterQuery = line_of(windows_routing::adapter_query());
const std::string kRouteQuery = line_of(windows_routing::route_query());

Lines run_lines(const CommandPlan& plan) {
  Lines lines;
  for (const auto& line : plan) {
    std::string text = "run";
    for (const auto& word : line) text += " " + word;
    lines.push_back(text);
  }
  return lines;
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Windows: the core's own full-system mode, with the adapter program and its routes; Linux:
// no adapter program (the helper, which has tests of its own, sets up full-system mode), so
// the core runs proxy mode.
enum class Os { windows, linux };

class TunnelSequence : public ::testing::Test {
 public:
  // A core on the fake with the engine (and, when asked, the adapter program) in place.
  void start(Os os, bool with_adapter) {
    auto services = fake_->services(app_, data_);
    if (os == Os::windows) {
      services.components = {"xray.exe", "tun2socks.exe", "wintun.dll"};
    } else {
      services.components = {"xray", std::nullopt, std::nullopt};
    }
    names_ = services.components;
    fs::create_directories(app_ / "resources");
    test::write_file(app_ / "resources" / std::string(names_.engine), "");
    if (with_adapter && names_.adapter) {
      test::write_file(app_ / "resources" / std::string(*names_.adapter), "");
    }
    if (names_.driver) test::write_file(app_ / "resources" / std::string(*names_.driver), "driver");
    TunnelTimings timings;
    timings.engine_start_wait = std::chrono::milliseconds(0);
    timings.adapter_start_wait = std::chrono::milliseconds(0);
    ::testing::internal::CaptureStderr();
    core_ =
        test::make_core(std::make_shared<platform::PlatformServices>(std::move(services)), timings);
    ::testing::internal::GetCapturedStderr();
    // The configurations' servers are not ours: the latency probe stays off the network.
    manager().latency_probe = test::loopback_only_probe();
    fake_->script_tool("powershell", output("192.0.2.1\r\n"));
    fake_->script_command(kAdapterQuery, output("Tavrisol\r\n"));
    fake_->script_command(kRouteQuery, output(kRoutesAfterSetUp));
    EXPECT_EQ(fake_->take_calls(), Lines{"folder " + path_text(xray_dir())});
  }

  TunnelManager& manager() { return *test::manager_of(*core_); }
  // Names resolve from `names` only; anything else is unknown.
  void resolve_names(std::map<std::string, ServerAddresses> names) {
    manager().server_lookup =
        [names = std::move(names)](
            std::string host,
            std::chrono::milliseconds) -> asio::awaitable<Expected<ServerAddresses, std::string>> {
      if (auto it = names.find(host); it != names.end()) co_return it->second;
      co_return unexpected(std::string("Name or service not known"));
    };
  }
  // Waits (bounded) until the core reports `wanted`.
  bool status_becomes(const std::string& wanted) {
    return test::wait_until([&] { return status() == wanted; }, std::chrono::seconds(10));
  }

  // Runs one command and returns its answer; its progress lines go to `progress`.
  CommandAnswer call(const std::string& name, nlohmann::json args, std::string* progress) {
    ::testing::internal::CaptureStderr();
    CommandAnswer answer = core_->call(name, std::move(args));
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (progress) *progress = lines;
    return answer;
  }
  CommandAnswer connect(const std::string& config, std::string* progress = nullptr) {
    return call("vpn_connect", {{"configJson", config}}, progress);
  }
  std::string status() { return core_->call("vpn_get_status").value.get<std::string>(); }
  // vpn_get_state's answer as text, keys in their order.
  std::string state() { return core_->call("vpn_get_state").value.dump(); }
  static std::string state_text(const char* status, const char* mode, bool blocking,
                                const char* last_error) {
    nlohmann::ordered_json value = {{"status", status},
                                    {"mode", nullptr},
                                    {"kill_switch_blocking", blocking},
                                    {"last_error", nullptr}};
    if (mode) value["mode"] = mode;
    if (last_error) value["last_error"] = last_error;
    return value.dump();
  }

  fs::path xray_dir() const { return data_ / "xray"; }
  fs::path config() const { return xray_dir() / "config.json"; }
  fs::path resource(std::string_view name) const { return app_ / "resources" / std::string(name); }
  std::string engine_start() const {
    return "start " + path_text(resource(names_.engine)) + " run -c " + path_text(config()) +
           " [env XRAY_LOCATION_ASSET=" + path_text(xray_dir()) + "]";
  }
  std::string adapter_start() const {
    return "start " + path_text(resource(names_.adapter.value_or(""))) +
           " -device tun://Tavrisol -proxy socks5://127.0.0.1:10808 [in " + path_text(xray_dir()) +
           "]";
  }

  test::TempDir root_;
  fs::path app_ = root_.path() / "app";
  fs::path data_ = root_.path() / "data";
  std::shared_ptr<test::FakeSystem> fake_ = std::make_shared<test::FakeSystem>();
  platform::ComponentNames names_{};
  std::unique_ptr<CoreService> core_;
};

const Lines kSetUp = run_lines({windows_routing::gateway_query()}) +
                     run_lines(windows_routing::set_up("203.0.113.5", "192.0.2.1"));
// What a full-system connect runs after starting the adapter program.
const Lines kFullSystem =
    Lines{"run " + kAdapterQuery} + kSetUp +
    Lines{"run " + kRouteQuery, "firewall apply", "watch xray.exe", "watch tun2socks.exe"};
Lines without(Lines lines, const std::string& line) {
  lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
  return lines;
}

const Lines kTearDown = run_lines(windows_routing::tear_down("203.0.113.5"));

TEST_F(TunnelSequence, FullSystemConnectAndDisconnect) {
  start(Os::windows, /*with_adapter=*/true);
  std::string progress;
  const auto answer = connect(kConfig, &progress);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(fake_->take_calls(),
            (Lines{"write " + path_text(config()), engine_start(), "rights", adapter_start()} +
             kFullSystem));
  EXPECT_EQ(fake_->files().at(config()), kConfig);
  EXPECT_EQ(progress,
            "[VPN] tun2socks started \u2014 full system VPN\n"
            "[VPN] Default gateway: 192.0.2.1\n"
            "[VPN] TUN routes configured \u2014 all traffic through VPN\n"
            "[VPN] Firewall: IPv6 outside the tunnel blocked\n");
  // Full-system mode without the kill switch: only IPv6 is blocked outside the tunnel.
  ASSERT_TRUE(fake_->firewall_rules());
  EXPECT_EQ(fake_->firewall_rules()->wfp_filters,
            windows_firewall::wfp_filters({LeakGuardMode::ipv6_only, {"203.0.113.5"}}));
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(state(), state_text("connected", "full_system", false, nullptr));
  EXPECT_EQ(fake_->running(), (Lines{"xray.exe", "tun2socks.exe"}));

  ASSERT_TRUE(call("vpn_disconnect", nlohmann::json::object(), &progress).ok);
  EXPECT_EQ(state(), state_text("disconnected", nullptr, false, nullptr));
  // The adapter program stops before its routes go, the engine after them. The system proxy
  // was never switched: it is only read, and the user's own setting stays.
  EXPECT_EQ(fake_->take_calls(), (Lines{"firewall remove", "terminate tun2socks.exe"} + kTearDown +
                                  Lines{"terminate xray.exe", "proxy read"}));
  EXPECT_EQ(progress, "[VPN] Firewall rules removed\n[VPN] TUN routes cleaned up\n");
  EXPECT_FALSE(fake_->firewall_rules());
  EXPECT_EQ(status(), "disconnected");
  EXPECT_TRUE(fake_->running().empty());
}

TEST_F(TunnelSequence, FullSystemConnectOnWindowsPlacesTheDriverAndUsesRouteAndNetsh) {
  start(Os::windows, /*with_adapter=*/true);
  ASSERT_TRUE(connect(kConfig).ok);
  EXPECT_EQ(fake_->take_calls(),
            (Lines{"write " + path_text(config()), engine_start(), "rights", adapter_start()} +
             run_lines({windows_routing::adapter_query(), windows_routing::gateway_query()}) +
             run_lines(windows_routing::set_up("203.0.113.5", "192.0.2.1")) +
             run_lines({windows_routing::route_query()}) +
             Lines{"firewall apply", "watch xray.exe", "watch tun2socks.exe"}));
  // The driver library beside the adapter program and in the working folder.
  EXPECT_TRUE(fs::exists(resource("wintun.dll")));
  EXPECT_EQ(test::read_file(xray_dir() / "wintun.dll"), "driver");

  ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  EXPECT_EQ(fake_->take_calls(), (Lines{"firewall remove", "terminate tun2socks.exe"} +
                                  run_lines(windows_routing::tear_down("203.0.113.5")) +
                                  Lines{"terminate xray.exe", "proxy read"}));
}

TEST_F(TunnelSequence, ProxyModeWithoutTheAdapterProgram) {
  start(Os::windows, /*with_adapter=*/false);
  platform::GnomeProxySnapshot pac;
  pac.mode = "auto";
  pac.autoconfig_url = "http://wpad.corp.example/proxy.pac";
  fake_->script_proxy_setting({pac});
  std::string progress;
  ASSERT_TRUE(connect(kConfig, &progress).ok);
  EXPECT_EQ(fake_->take_calls(), (Lines{"write " + path_text(config()), engine_start(),
                                        "proxy read", "proxy enable", "watch xray.exe"}));
  EXPECT_EQ(progress, "[VPN] tun2socks not found \u2014 using proxy mode only\n");
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(fake_->proxy_setting(), test::FakeSystem::our_proxy_setting());

  ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  // Without a server the host route is left out of the tear-down; the rest always runs. The
  // user's own setting, saved before the switch, is put back.
  EXPECT_EQ(fake_->take_calls(),
            (Lines{} + kTearDown + Lines{"terminate xray.exe", "proxy restore"}));
  EXPECT_EQ(fake_->proxy_setting(), platform::ProxySnapshot{pac});
  // The interface's proxy_disable after the disconnect leaves it so.
  ASSERT_TRUE(core_->call("proxy_disable").ok);
  EXPECT_EQ(fake_->take_calls(), Lines{"proxy read"});
  EXPECT_EQ(fake_->proxy_setting(), platform::ProxySnapshot{pac});
}

// Linux: no adapter program, so proxy mode without a word about one; neither the connect,
// the disconnect nor a dropped tunnel runs a route command, and the statistics read no
// adapter.
TEST_F(TunnelSequence, ProxyModeOnLinuxTouchesNoRoutes) {
  start(Os::linux, /*with_adapter=*/true);
  std::string progress;
  ASSERT_TRUE(connect(kConfig, &progress).ok);
  EXPECT_EQ(fake_->take_calls(), (Lines{"write " + path_text(config()), engine_start(),
                                        "proxy read", "proxy enable", "watch xray"}));
  EXPECT_EQ(progress, "");
  EXPECT_EQ(state(), state_text("connected", "proxy", false, nullptr));

  ASSERT_TRUE(call("vpn_disconnect", nlohmann::json::object(), &progress).ok);
  EXPECT_EQ(fake_->take_calls(), (Lines{"terminate xray", "proxy restore"}));
  EXPECT_EQ(progress, "");
  ASSERT_TRUE(core_->call("vpn_get_stats").ok);
  EXPECT_EQ(fake_->take_calls(), Lines{});

  ASSERT_TRUE(connect(kConfig).ok);
  fake_->take_calls();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fake_->end_child("xray", ExitStatus{1, 0}));
  const bool dropped = status_becomes("error");
  progress = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(progress, "[VPN] Tunnel dropped: XRay exited with code: Some(1)\n");
  EXPECT_EQ(fake_->take_calls(), (Lines{"proxy restore"}));
}

// Each failure: the answer, the status it leaves and every call made.
TEST_F(TunnelSequence, ConnectFailures) {
  struct Case {
    const char* name;
    std::function<void(TunnelSequence&)> arrange;
    bool with_adapter;
    std::string error;  // empty: the connect succeeds
    const char* status;
    std::function<Lines(TunnelSequence&)> calls;
    std::string progress_part;
  };
  const OsError denied{13, "Permission denied"};
  const Case cases[] = {
      {"engine missing", [](TunnelSequence& t) { fs::remove(t.resource("xray.exe")); }, false,
       "XRay not found at ", "disconnected", [](TunnelSequence&) { return Lines{}; }, ""},
      {"configuration not writable",
       [denied](TunnelSequence& t) { t.fake_->script_write_failure(denied); }, false,
       "Failed to write config: Permission denied (os error 13)", "disconnected",
       [](TunnelSequence& t) { return Lines{"write " + path_text(t.config())}; }, ""},
      {"engine cannot start",
       [denied](TunnelSequence& t) {
         t.fake_->script_child("xray.exe", {denied, std::nullopt});
       },
       false, "Failed to start XRay: Permission denied (os error 13)", "error",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start()};
       },
       ""},
      {"engine exits at once",
       [](TunnelSequence& t) {
         t.fake_->script_child("xray.exe", {std::nullopt, ExitStatus{23, 0}});
       },
       true, "XRay exited with code: Some(23)", "error",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start()};
       },
       ""},
      {"engine killed by a signal",
       [](TunnelSequence& t) {
         t.fake_->script_child("xray.exe", {std::nullopt, ExitStatus{std::nullopt, 9}});
       },
       false, "XRay exited with code: None (killed by signal 9)", "error",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start()};
       },
       ""},
      {"adapter program cannot start: proxy mode",
       [denied](TunnelSequence& t) {
         t.fake_->script_child("tun2socks.exe", {denied, std::nullopt});
       },
       true, "", "connected",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()),
                      t.engine_start(),
                      "rights",
                      t.adapter_start(),
                      "proxy read",
                      "proxy enable",
                      "watch xray.exe"};
       },
       "[VPN] tun2socks failed to start: Permission denied (os error 13) \u2014 falling back to "
       "proxy mode\n"},
      {"gateway query cannot run: the fall-back gateway, which the routes then lack",
       [denied](TunnelSequence& t) { t.fake_->script_tool("powershell", unexpected(denied)); },
       true, "", "connected",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start(), "rights",
                      t.adapter_start(), "run " + kAdapterQuery} +
                run_lines({windows_routing::gateway_query()}) +
                run_lines(windows_routing::set_up("203.0.113.5", "192.168.1.1")) +
                Lines{"run " + kRouteQuery, "terminate tun2socks.exe"} +
                run_lines(windows_routing::tear_down("203.0.113.5")) +
                Lines{"proxy read", "proxy enable", "watch xray.exe"};
       },
       "[VPN] Default gateway: 192.168.1.1\n[VPN] routes missing: 203.0.113.5/32 via "
       "192.168.1.1 \u2014 falling back to proxy mode\n"},
      {"proxy switch fails: not reported",
       [](TunnelSequence& t) {
         t.fake_->script_proxy(unexpected(std::string("Registry error: no")), {});
       },
       false, "", "connected",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start(), "proxy read",
                      "proxy enable", "watch xray.exe"};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<test::FakeSystem>();
    core_.reset();
    fs::remove_all(app_);
    fs::remove_all(data_);
    start(Os::windows, c.with_adapter);
    c.arrange(*this);
    std::string progress;
    const auto answer = connect(kConfig, &progress);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.error;
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error.substr(0, c.error.size()), c.error);
      // The state keeps the failure's text until the next connect or a disconnect.
      EXPECT_EQ(state(), state_text(c.status, nullptr, false, answer.error.c_str()));
    }
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(fake_->take_calls(), c.calls(*this));
    EXPECT_NE(progress.find(c.progress_part), std::string::npos) << progress;
  }
}

// Each step of full-system mode is checked; a failing one leaves the connect in proxy mode,
// with what was added undone and a progress line that says why.
TEST_F(TunnelSequence, FullSystemFaultsFallBackToProxyMode) {
  struct Case {
    const char* name;
    std::function<void(TunnelSequence&)> arrange;
    std::function<Lines(TunnelSequence&)> calls_after_engine;
    std::string progress;
  };
  const Lines proxy_mode = {"proxy read", "proxy enable", "watch xray.exe"};
  const Case cases[] = {
      {"no rights to change the network",
       [](TunnelSequence& t) {
         t.fake_->script_rights(unexpected(std::string("no CAP_NET_ADMIN")));
       },
       [&](TunnelSequence&) { return Lines{"rights"} + proxy_mode; },
       "[VPN] Full system VPN unavailable (no CAP_NET_ADMIN) \u2014 falling back to proxy mode\n"},
      {"adapter program ends during its wait",
       [](TunnelSequence& t) {
         t.fake_->script_child("tun2socks.exe", {std::nullopt, ExitStatus{1, 0}});
       },
       [&](TunnelSequence& t) {
         return Lines{"rights", t.adapter_start()} + proxy_mode;
       },
       "[VPN] tun2socks started \u2014 full system VPN\n"
       "[VPN] tun2socks exited with code: Some(1) \u2014 falling back to proxy mode\n"},
      {"no adapter device",
       [](TunnelSequence& t) {
         t.fake_->script_command(
             kAdapterQuery,
             platform::CommandOutput{"", "Device \"Tavrisol\" does not exist.\n", {1, 0}});
       },
       [&](TunnelSequence& t) {
         return Lines{"rights", t.adapter_start(), "run " + kAdapterQuery,
                      "terminate tun2socks.exe"} +
                proxy_mode;
       },
       "[VPN] tun2socks started \u2014 full system VPN\n"
       "[VPN] adapter Tavrisol not found \u2014 falling back to proxy mode\n"},
      {"split routes not in the table afterwards",
       [](TunnelSequence& t) {
         t.fake_->script_command(kRouteQuery,
                                 output("0.0.0.0/0 192.0.2.1\r\n203.0.113.5/32 192.0.2.1\r\n"));
       },
       [&](TunnelSequence& t) {
         return Lines{"rights", t.adapter_start(), "run " + kAdapterQuery} + kSetUp +
                Lines{"run " + kRouteQuery, "terminate tun2socks.exe"} + kTearDown + proxy_mode;
       },
       "[VPN] tun2socks started \u2014 full system VPN\n"
       "[VPN] Default gateway: 192.0.2.1\n"
       "[VPN] routes missing: 0.0.0.0/1 via 10.0.85.1, 128.0.0.0/1 via 10.0.85.1 \u2014 "
       "falling back to proxy mode\n"
       "[VPN] TUN routes cleaned up\n"},
      {"route listing cannot run",
       [](TunnelSequence& t) {
         t.fake_->script_command(kRouteQuery, unexpected(OsError{2, "No such file or directory"}));
       },
       [&](TunnelSequence& t) {
         return Lines{"rights", t.adapter_start(), "run " + kAdapterQuery} + kSetUp +
                Lines{"run " + kRouteQuery, "terminate tun2socks.exe"} + kTearDown + proxy_mode;
       },
       "[VPN] routes missing: 203.0.113.5/32 via 192.0.2.1, 0.0.0.0/1 via 10.0.85.1, "
       "128.0.0.0/1 via 10.0.85.1 \u2014 falling back to proxy mode\n"},
      {"server name without an address",
       [](TunnelSequence& t) {
         t.resolve_names({});
         t.fake_->take_calls();
       },
       [&](TunnelSequence&) { return Lines{"rights"} + proxy_mode; },
       "[VPN] Could not resolve the server vpn.example.test: Name or service not known \u2014 "
       "falling back to proxy mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<test::FakeSystem>();
    core_.reset();
    fs::remove_all(app_);
    fs::remove_all(data_);
    start(Os::windows, /*with_adapter=*/true);
    c.arrange(*this);
    const bool by_name = std::string(c.name).find("name") != std::string::npos;
    const std::string config_text =
        by_name ? R"({"outbounds":[{"settings":{"vnext":[{"address":"vpn.example.test"}]}}]})"
                : kConfig;
    std::string progress;
    const auto answer = connect(config_text, &progress);
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(status(), "connected");
    EXPECT_EQ(fake_->take_calls(), Lines{"write " + path_text(config())} + Lines{engine_start()} +
                                       c.calls_after_engine(*this));
    EXPECT_NE(progress.find(c.progress), std::string::npos) << progress;
    EXPECT_EQ(fake_->running(), Lines{"xray.exe"}) << "the adapter program was stopped";
    // The state says proxy mode, and why full-system mode was not reached.
    const std::string& line = c.progress;
    const std::size_t reason_end = line.find(" \u2014 falling back");
    const std::size_t reason_start = line.rfind("[VPN] ", reason_end) + 6;
    const std::string reason = line.substr(reason_start, reason_end - reason_start);
    EXPECT_EQ(state(), state_text("connected", "proxy", false, reason.c_str()));

    // The disconnect after a fall-back is that of proxy mode.
    ASSERT_TRUE(core_->call("vpn_disconnect").ok);
    const Lines down = fake_->take_calls();
    EXPECT_EQ(down.back(), "proxy restore");
    EXPECT_TRUE(fake_->running().empty());
  }
}

// A server given by name: one host route per IPv4 address it resolves to (IPv6 is not
// routed through the adapter), each checked, each removed again.
TEST_F(TunnelSequence, ServerNameGetsAHostRoutePerAddress) {
  start(Os::windows, /*with_adapter=*/true);
  resolve_names({{"vpn.example.test", {{"203.0.113.5", "203.0.113.6"}, {"2001:db8::5"}}}});
  fake_->script_command(kRouteQuery,
                        output(std::string(kRoutesAfterSetUp) + "203.0.113.6/32 192.0.2.1\r\n"));
  std::string progress;
  ASSERT_TRUE(connect(R"({"outbounds":[{"settings":{"vnext":[{"address":"vpn.example.test"}]}}]})",
                      &progress)
                  .ok);
  EXPECT_EQ(status(), "connected");
  const Lines calls = fake_->take_calls();
  const Lines set_up =
      run_lines(set_up_for(kWindowsRouting, {"203.0.113.5", "203.0.113.6"}, "192.0.2.1"));
  EXPECT_EQ(Lines(calls.begin() + 6, calls.begin() + 6 + static_cast<long>(set_up.size())), set_up);
  EXPECT_EQ(set_up.at(0), "run route add 203.0.113.5 mask 255.255.255.255 192.0.2.1 metric 5");
  EXPECT_EQ(set_up.at(1), "run route add 203.0.113.6 mask 255.255.255.255 192.0.2.1 metric 5");
  EXPECT_NE(progress.find("all traffic through VPN"), std::string::npos) << progress;

  ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  EXPECT_EQ(fake_->take_calls(),
            (Lines{"firewall remove", "terminate tun2socks.exe"} +
             run_lines(tear_down_for(kWindowsRouting, {"203.0.113.5", "203.0.113.6"})) +
             Lines{"terminate xray.exe", "proxy read"}));
}

// Full-system mode: the engine is given the address its host routes were made for (one
// lookup, before the engine starts), the name kept as the TLS server name; proxy mode keeps
// the name. The direct routes go with the connect that asks for them.
TEST_F(TunnelSequence, FullSystemGivesTheEngineTheRoutedAddress) {
  constexpr char kNamed[] =
      R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"vpn.example.test"}]},)"
      R"("streamSettings":{"security":"tls"}}]})";
  for (const bool with_adapter : {false, true}) {  // the adapter program stays once written
    SCOPED_TRACE(with_adapter ? "full-system mode" : "proxy mode");
    fake_ = std::make_shared<test::FakeSystem>();
    start(Os::windows, with_adapter);
    int lookups = 0;
    manager().server_lookup = [&lookups](std::string host, std::chrono::milliseconds)
        -> asio::awaitable<Expected<ServerAddresses, std::string>> {
      ++lookups;
      if (host == "vpn.example.test") co_return ServerAddresses{{"203.0.113.5"}, {}};
      co_return unexpected(std::string("Name or service not known"));
    };
    ASSERT_TRUE(call("vpn_connect", {{"configJson", kNamed}, {"ruDirect", true}}, nullptr).ok);
    EXPECT_EQ(state(), state_text("connected", with_adapter ? "full_system" : "proxy", false,
                                  with_adapter ? nullptr : "tun2socks not found"));
    const auto written = nlohmann::json::parse(fake_->files().at(config()));
    const auto& outbound = written["outbounds"][0];
    EXPECT_EQ(outbound["settings"]["vnext"][0]["address"],
              with_adapter ? "203.0.113.5" : "vpn.example.test");
    EXPECT_EQ(outbound["streamSettings"].contains("tlsSettings"), with_adapter);
    if (with_adapter) {
      EXPECT_EQ(outbound["streamSettings"]["tlsSettings"]["serverName"], "vpn.example.test");
    }
    EXPECT_EQ(lookups, with_adapter ? 1 : 0);
    // No data files in the engine's folder: only the local network goes direct, and only in
    // proxy mode (the adapter's routes would bring direct connections back).
    EXPECT_EQ(written["outbounds"].back().value("tag", "") == "tavrisol-direct", !with_adapter);
    const nlohmann::json rules =
        written.contains("routing") ? written["routing"]["rules"] : nlohmann::json::array();
    EXPECT_EQ(std::any_of(rules.begin(), rules.end(),
                          [](const auto& rule) {
                            return rule.value("outboundTag", "") == "tavrisol-direct" &&
                                   rule.contains("ip") && rule["ip"].at(0) == "0.0.0.0/8";
                          }),
              !with_adapter)
        << rules;
    ASSERT_TRUE(core_->call("vpn_disconnect").ok);
    if (!with_adapter) continue;

    // A name that does not resolve: asked once, and the set-up says so.
    lookups = 0;
    std::string unknown = kNamed;
    unknown.replace(unknown.find("vpn.example.test"), 16, "unknown.example.test");
    ASSERT_TRUE(connect(unknown).ok);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(state(), state_text("connected", "proxy", false,
                                  "Could not resolve the server unknown.example.test: Name or "
                                  "service not known"));
    ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  }
}

// The configuration is checked before anything is written or started; a local inbound on
// every interface is moved to loopback, with a progress line.
TEST_F(TunnelSequence, EngineConfigurationIsCheckedAndKeptLocal) {
  start(Os::windows, /*with_adapter=*/false);
  const auto refused = connect("[\"not an object\"]");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, kConfigNotObjectText);
  EXPECT_EQ(status(), "disconnected");
  EXPECT_EQ(fake_->take_calls(), Lines{});

  // The lines go to the process's log as well; the configuration's credentials never do.
  const std::uint64_t logged_before = process_log().read(std::nullopt).next;
  std::string progress;
  ASSERT_TRUE(connect(R"({"inbounds":[{"tag":"socks","listen":"0.0.0.0","port":10808,)"
                      R"("settings":{"accounts":[{"user":"u","pass":"s3cret-pass"}]}}],)"
                      R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":)"
                      R"("127.0.0.10","port":443,"users":[{"id":"0b6f3e52-7a1c-4d2e-9f10"}]}]}}]})",
                      &progress)
                  .ok);
  const auto written = nlohmann::json::parse(fake_->files().at(config()));
  EXPECT_EQ(written["inbounds"][0]["listen"], "127.0.0.1");
  EXPECT_NE(progress.find("[VPN] Config: inbound socks listened on \"0.0.0.0\", now on 127.0.0.1 "
                          "only\n"),
            std::string::npos)
      << progress;
  std::string logged;
  for (const LogLine& line : process_log().read(logged_before).lines) logged += line.text + "\n";
  EXPECT_EQ(logged, progress);
  for (const char* secret : {"s3cret-pass", "0b6f3e52", "vless"}) {
    EXPECT_EQ(progress.find(secret), std::string::npos) << secret;
  }
}

// The kill switch: sent with the connect, changed while connected (the rules follow at
// once), gone with the user's disconnect; proxy mode puts no rules in place; without the
// rights the connection stays up and the switch's state says why nothing is blocked.
TEST_F(TunnelSequence, KillSwitchRulesFollowTheSwitch) {
  const auto rules = [this]() -> std::optional<LeakGuardMode> {
    const auto held = fake_->firewall_rules();
    if (!held) return std::nullopt;
    return held->wfp_filters ==
                   windows_firewall::wfp_filters({LeakGuardMode::kill_switch, {"203.0.113.5"}})
               ? LeakGuardMode::kill_switch
               : LeakGuardMode::ipv6_only;
  };
  start(Os::windows, /*with_adapter=*/true);
  ASSERT_TRUE(call("vpn_connect", {{"configJson", kConfig}, {"killSwitch", true}}, nullptr).ok);
  EXPECT_EQ(rules(), LeakGuardMode::kill_switch);
  EXPECT_EQ(core_->call("kill_switch_get").value.dump(),
            R"({"enabled":true,"blocking":false,"rightsNote":""})");

  ASSERT_TRUE(core_->call("kill_switch_set", {{"enabled", false}}).ok);
  EXPECT_EQ(rules(), LeakGuardMode::ipv6_only);
  ASSERT_TRUE(core_->call("kill_switch_set", {{"enabled", true}}).ok);
  EXPECT_EQ(rules(), LeakGuardMode::kill_switch);
  EXPECT_EQ(core_->call("kill_switch_set", {{"enabled", "yes"}}).error,
            "kill_switch_set: argument \"enabled\" must be true or false, got string \"yes\"");
  ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  EXPECT_EQ(rules(), std::nullopt);

  // A connect without the argument keeps the switch as it was.
  ASSERT_TRUE(connect(kConfig).ok);
  EXPECT_EQ(rules(), LeakGuardMode::kill_switch);
  ASSERT_TRUE(core_->call("vpn_disconnect").ok);

  fake_->script_firewall_rights(false);
  std::string progress;
  ASSERT_TRUE(call("vpn_connect", {{"configJson", kConfig}, {"killSwitch", true}}, &progress).ok);
  EXPECT_EQ(status(), "connected");
  EXPECT_NE(progress.find("[VPN] Firewall rules not set: Operation not permitted\n"),
            std::string::npos)
      << progress;
  const auto refused = core_->call("kill_switch_set", {{"enabled", true}});
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.value["rightsNote"], "Full-system blocking needs administrator rights");
  ASSERT_TRUE(core_->call("vpn_disconnect").ok);

  // Proxy mode: the system proxy is the switch's part; the firewall is not touched.
  fake_->script_firewall_rights(true);
  fs::remove(resource("tun2socks.exe"));
  fake_->take_calls();
  ASSERT_TRUE(call("vpn_connect", {{"configJson", kConfig}, {"killSwitch", true}}, nullptr).ok);
  for (const auto& line : fake_->take_calls()) EXPECT_EQ(line.find("firewall"), std::string::npos);
}

TEST_F(TunnelSequence, ConnectTwiceWithoutDisconnectTakesTheFirstTunnelDownFirst) {
  start(Os::windows, /*with_adapter=*/true);
  ASSERT_TRUE(connect(kConfig).ok);
  fake_->take_calls();
  ASSERT_TRUE(connect(kConfig).ok);
  // The old adapter program, its routes, the old engine and the system proxy go before the
  // new engine starts; then the new tunnel comes up in full. The rules are put in again
  // for the new adapter, though mode and server are the same.
  EXPECT_EQ(fake_->take_calls(),
            (Lines{"write " + path_text(config()), "terminate tun2socks.exe"} + kTearDown +
             Lines{"terminate xray.exe", "proxy read", engine_start(), "rights", adapter_start()} +
             kFullSystem));
  EXPECT_EQ(fake_->running(), (Lines{"xray.exe", "tun2socks.exe"}));
  EXPECT_EQ(status(), "connected");
}

// With the kill switch on, a tunnel that drops by itself leaves the machine closed until the
// user disconnects: the firewall keeps its rules (full-system mode), the system proxy stays
// at the dead port (proxy mode), and the switch's state says traffic is blocked.
TEST_F(TunnelSequence, KillSwitchHoldsWhenTheTunnelDrops) {
  for (const bool full_system : {true, false}) {
    SCOPED_TRACE(full_system ? "full-system mode" : "proxy mode");
    fake_ = std::make_shared<test::FakeSystem>();
    core_.reset();
    fs::remove_all(app_);
    fs::remove_all(data_);
    start(Os::windows, full_system);
    ASSERT_TRUE(call("vpn_connect", {{"configJson", kConfig}, {"killSwitch", true}}, nullptr).ok);
    fake_->take_calls();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fake_->end_child("xray.exe", ExitStatus{1, 0}));
    const bool dropped = status_becomes("error");
    const std::string progress = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dropped);
    EXPECT_NE(progress.find("[VPN] Kill switch: traffic blocked until you disconnect\n"),
              std::string::npos)
        << progress;
    const Lines calls = fake_->take_calls();
    // Full-system mode reads the system proxy (never switched, it is left); proxy mode keeps
    // it at the dead port.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "proxy read"), full_system ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "proxy restore"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "firewall remove"), 0);
    EXPECT_EQ(fake_->firewall_rules().has_value(), full_system);
    EXPECT_EQ(core_->call("kill_switch_get").value["blocking"], true);

    // The user's disconnect opens everything again.
    ASSERT_TRUE(core_->call("vpn_disconnect").ok);
    const Lines after = fake_->take_calls();
    EXPECT_EQ(std::count(after.begin(), after.end(), "proxy restore"), full_system ? 0 : 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "firewall remove"), full_system ? 1 : 0);
    EXPECT_FALSE(fake_->firewall_rules());
  }
}

// With the kill switch's rules in place, a connect that cannot bring up full-system mode
// fails and leaves them: falling back to proxy mode would open the machine while only the
// programs that honour the system proxy use the tunnel. The name resolved before the block
// went up keeps its addresses, since the block stops a new lookup.
TEST_F(TunnelSequence, KillSwitchBlockOutlastsAConnectWithoutFullSystem) {
  constexpr char kByName[] =
      R"({"outbounds":[{"settings":{"vnext":[{"address":"vpn.example.test","port":443}]}}]})";
  struct Case {
    const char* name;
    bool dropped;  // the tunnel dropped before the new connect, or is still up
    std::function<void(TunnelSequence&)> arrange;
    const char* config;
    const char* reason;  // the progress line; nullptr: full-system mode comes up
  };
  const Case cases[] = {
      {"the name no longer resolves under the block", true,
       [](TunnelSequence& t) { t.resolve_names({}); }, kByName, nullptr},
      {"another name that cannot be resolved", true, [](TunnelSequence& t) { t.resolve_names({}); },
       R"({"outbounds":[{"settings":{"vnext":[{"address":"other.example.test"}]}}]})",
       "[VPN] Could not resolve the server other.example.test: Name or service not known \u2014 "
       "the kill switch keeps traffic blocked\n"},
      {"no adapter device", true,
       [](TunnelSequence& t) { t.fake_->script_command(kAdapterQuery, output("", 1)); }, kByName,
       "[VPN] adapter Tavrisol not found \u2014 the kill switch keeps traffic blocked\n"},
      {"no rights any more", true,
       [](TunnelSequence& t) {
         t.fake_->script_rights(unexpected(std::string("no CAP_NET_ADMIN")));
       },
       kByName,
       "[VPN] Full system VPN unavailable (no CAP_NET_ADMIN) \u2014 the kill switch keeps "
       "traffic blocked\n"},
      {"adapter program ends during its wait, tunnel still up", false,
       [](TunnelSequence& t) {
         t.fake_->script_child("tun2socks.exe", {std::nullopt, ExitStatus{1, 0}});
       },
       kByName,
       "[VPN] tun2socks exited with code: Some(1) \u2014 the kill switch keeps traffic "
       "blocked\n"},
  };
  const auto kill_switch_rules =
      windows_firewall::wfp_filters({LeakGuardMode::kill_switch, {"203.0.113.5"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<test::FakeSystem>();
    core_.reset();
    fs::remove_all(app_);
    fs::remove_all(data_);
    start(Os::windows, /*with_adapter=*/true);
    resolve_names({{"vpn.example.test", {{"203.0.113.5"}, {}}}});
    ASSERT_TRUE(call("vpn_connect", {{"configJson", kByName}, {"killSwitch", true}}, nullptr).ok);
    ASSERT_TRUE(fake_->firewall_rules());
    ASSERT_EQ(fake_->firewall_rules()->wfp_filters, kill_switch_rules);
    if (c.dropped) {
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(fake_->end_child("xray.exe", ExitStatus{1, 0}));
      const bool dropped = status_becomes("error");
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(dropped);
    }
    c.arrange(*this);
    fake_->take_calls();

    std::string progress;
    const auto answer = connect(c.config, &progress);
    const Lines calls = fake_->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "firewall remove"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "proxy enable"), 0);
    const auto held = fake_->firewall_rules();
    EXPECT_TRUE(held && held->wfp_filters == kill_switch_rules) << progress;
    if (!c.reason) {
      EXPECT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(status(), "connected");
      EXPECT_EQ(fake_->running(), (Lines{"xray.exe", "tun2socks.exe"}));
      EXPECT_EQ(core_->call("kill_switch_get").value["blocking"], false);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error,
                "Full system VPN could not be brought up; the kill switch keeps traffic blocked "
                "until you disconnect");
      EXPECT_EQ(status(), "error");
      EXPECT_NE(progress.find(c.reason), std::string::npos) << progress;
      EXPECT_NE(progress.find("[VPN] Kill switch: traffic blocked until you disconnect\n"),
                std::string::npos)
          << progress;
      EXPECT_TRUE(fake_->running().empty()) << "nothing left to carry traffic";
      EXPECT_EQ(core_->call("kill_switch_get").value["blocking"], true);
    }
    // The user's disconnect lowers the block.
    ASSERT_TRUE(core_->call("vpn_disconnect").ok);
    EXPECT_FALSE(fake_->firewall_rules());
  }
}

// A child that ends by itself after the connect: the status turns "error", the other child
// stops, routes and system proxy are undone, and a progress line gives the exit.
TEST_F(TunnelSequence, ChildThatEndsByItselfTakesTheTunnelDown) {
  struct Case {
    const char* name;
    bool with_adapter;
    const char* program;
    ExitStatus exit;
    std::function<Lines()> calls;
    const char* line;
  };
  const Case cases[] = {
      {"engine in proxy mode", false, "xray.exe", ExitStatus{1, 0},
       [] { return kTearDown + Lines{"proxy restore"}; },
       "[VPN] Tunnel dropped: XRay exited with code: Some(1)\n"},
      {"engine in full-system mode", true, "xray.exe", ExitStatus{std::nullopt, 9},
       [] {
         return Lines{"firewall remove", "terminate tun2socks.exe"} + kTearDown +
                Lines{"proxy read"};
       },
       "[VPN] Tunnel dropped: XRay exited with code: None (killed by signal 9)\n"},
      {"adapter program", true, "tun2socks.exe", ExitStatus{2, 0},
       [] {
         return Lines{"firewall remove"} + kTearDown + Lines{"terminate xray.exe", "proxy read"};
       },
       "[VPN] Tunnel dropped: tun2socks exited with code: Some(2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<test::FakeSystem>();
    core_.reset();
    fs::remove_all(app_);
    fs::remove_all(data_);
    start(Os::windows, c.with_adapter);
    // The shell hears of the drop with the progress line's reason.
    std::mutex told_mutex;
    std::vector<std::string> told;
    core_->on_tunnel_dropped([&](const std::string& why) {
      std::lock_guard guard(told_mutex);
      told.push_back(why);
    });
    ASSERT_TRUE(connect(kConfig).ok);
    fake_->take_calls();

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fake_->end_child(c.program, c.exit));
    const bool dropped = status_becomes("error");
    const std::string progress = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(test::wait_until([&] {
      std::lock_guard guard(told_mutex);
      return !told.empty();
    }));
    {
      std::lock_guard guard(told_mutex);
      const std::string line = c.line;
      const std::string prefix = "[VPN] Tunnel dropped: ";
      EXPECT_EQ(told, std::vector<std::string>{
                          line.substr(prefix.size(), line.size() - prefix.size() - 1)});
    }
    EXPECT_EQ(fake_->take_calls(), c.calls());
    EXPECT_NE(progress.find(c.line), std::string::npos) << progress;
    EXPECT_TRUE(fake_->running().empty());
    {
      const std::string line = c.line;
      const std::string why = line.substr(22, line.size() - 23);  // after "[VPN] Tunnel dropped: "
      EXPECT_EQ(state(), state_text("error", nullptr, false, why.c_str()));
    }
    const auto stats = core_->call("vpn_get_stats");
    EXPECT_TRUE(stats.value["connected_since"].is_null());

    // From the error state a connect brings a new tunnel up; a disconnect clears it.
    ASSERT_TRUE(connect(kConfig).ok);
    EXPECT_EQ(status(), "connected");
    ASSERT_TRUE(core_->call("vpn_disconnect").ok);
    EXPECT_EQ(status(), "disconnected");
    // A user's connect and disconnect are no drops; the listener goes before its vector.
    std::lock_guard guard(told_mutex);
    EXPECT_EQ(told.size(), 1u);
    core_.reset();
  }
}

// A disconnect that the user asked for before the end was handled wins: the end is stale.
TEST_F(TunnelSequence, EndAfterAUsersDisconnectIsNotADrop) {
  start(Os::windows, /*with_adapter=*/true);
  ASSERT_TRUE(connect(kConfig).ok);
  const Lines connect_calls = fake_->take_calls();
  ASSERT_EQ(connect_calls.back(), "watch tun2socks.exe");
  // Hold the manager lock, so the disconnect queues first and the end's handling after it.
  AsyncMutex& lock = core_->state()->mutex();
  test::run_sync(core_->runtime(), [](AsyncMutex* mutex) -> asio::awaitable<void> {
    co_await mutex->async_lock(asio::use_awaitable);
  }(&lock));
  auto down = asio::co_spawn(core_->runtime().executor(),
                             run_command("vpn_disconnect", {}, core_->target()), asio::use_future);
  ASSERT_TRUE(test::wait_until([&] { return lock.waiting() == 1; }));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fake_->end_child("xray.exe", ExitStatus{0, 0}));
  ASSERT_TRUE(test::wait_until([&] { return lock.waiting() == 2; }));
  lock.unlock();
  ASSERT_EQ(down.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(down.get().ok);
  ASSERT_TRUE(test::wait_until([&] { return !lock.is_locked(); }));
  const std::string progress = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(progress.find("Tunnel dropped"), std::string::npos) << progress;
  EXPECT_EQ(status(), "disconnected");
  // Once: the disconnect's own work, nothing after it.
  EXPECT_EQ(fake_->take_calls(), (Lines{"firewall remove", "terminate tun2socks.exe"} + kTearDown +
                                  Lines{"proxy read"}));
}

TEST_F(TunnelSequence, StatisticsReadTheCountersAndKeepTheRecordOnFailure) {
  start(Os::windows, /*with_adapter=*/false);
  ASSERT_TRUE(connect(kConfigWithoutServer).ok);
  fake_->take_calls();

  fake_->script_counters(std::string("2000|500"));
  auto first = core_->call("vpn_get_stats");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(fake_->take_calls(), Lines{"counters"});
  EXPECT_EQ(first.value["download_total"], 2000);
  EXPECT_EQ(first.value["upload_total"], 500);
  EXPECT_TRUE(first.value["connected_since"].is_string());
  // The members keep their fixed order in the answer.
  EXPECT_EQ(first.value.begin().key(), "upload_speed");

  for (auto failing : {Expected<std::string, OsError>(unexpected(OsError{5, "I/O error"})),
                       Expected<std::string, OsError>(std::string("not a reading"))}) {
    fake_->script_counters(failing);
    auto again = core_->call("vpn_get_stats");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["download_total"], 2000);
    EXPECT_EQ(again.value["upload_total"], 500);
  }
}

// A port that nothing listens on now, and a listener on a given one. Listening is enough: the
// system accepts connections into the listener's queue.
std::uint16_t unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}
struct PortListener {
  explicit PortListener(std::uint16_t port)
      : acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), port}, /*reuse_address=*/true) {}
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
};

std::string config_with_inbounds(const std::vector<std::uint16_t>& ports) {
  nlohmann::json config = nlohmann::json::parse(kConfig);
  config["inbounds"] = nlohmann::json::array();
  for (const auto port : ports) {
    config["inbounds"].push_back({{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"}});
  }
  return config.dump();
}

// The connect waits for the engine only until every local inbound accepts a connection or the
// engine ends, and for the adapter program only until its device is there or it ends, each at
// most its start wait; what the child does while it is waited for decides the outcome.
TEST_F(TunnelSequence, ConnectWaitsUntilTheChildrenAreReady) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool with_adapter;
    std::chrono::milliseconds engine_wait, adapter_wait;
    // Before the connect; then once the program named has been started.
    std::function<void(TunnelSequence&)> before;
    const char* started;
    std::function<void(TunnelSequence&)> while_waited_for;
    std::string error;     // empty: the connect succeeds
    std::string progress;  // a part of the progress lines
    bool whole_wait;       // the connect takes the whole wait, not less
  };
  std::vector<std::uint16_t> ports = {unused_port(), unused_port()};
  std::vector<std::unique_ptr<PortListener>> listeners;
  const auto listen_on_ports = [&](TunnelSequence&) {
    for (auto port : ports) listeners.push_back(std::make_unique<PortListener>(port));
  };
  // Every inbound of the configuration as the engine was given it (with the statistics' API
  // inbound, when the build reads the engine's counters).
  const auto listen_as_the_engine = [&](TunnelSequence& t) {
    const auto written = nlohmann::json::parse(t.fake_->files().at(t.config()));
    for (const auto& inbound : written["inbounds"]) {
      listeners.push_back(std::make_unique<PortListener>(inbound["port"].get<std::uint16_t>()));
    }
  };
  const Case cases[] = {
      {"the engine's inbounds accept", false, 10s, 0ms, nullptr, "xray.exe", listen_as_the_engine,
       "", "[VPN] tun2socks not found", false},
      {"the engine ends while waited for", false, 10s, 0ms, nullptr, "xray.exe",
       [](TunnelSequence& t) {
         t.fake_->end_child("xray.exe", ExitStatus{3, 0});
       },
       "XRay exited with code: Some(3)", "", false},
      // Another program answers there: that says nothing of the engine, which still runs at
      // the end of the wait and so counts as started.
      {"the inbounds' ports answer before the start", false, 300ms, 0ms,
       [&](TunnelSequence& t) {
         t.manager().engine_stats_reader = nullptr;  // no API inbound: only these two ports
         listen_on_ports(t);
       },
       "xray.exe", nullptr, "", "[VPN] tun2socks not found", true},
      {"the adapter's device appears", true, 0ms, 10s,
       [](TunnelSequence& t) { t.fake_->script_device(false); }, "tun2socks.exe",
       [](TunnelSequence& t) { t.fake_->script_device(true); }, "", "[VPN] TUN routes configured",
       false},
      {"the adapter program ends while waited for", true, 0ms, 10s,
       [](TunnelSequence& t) { t.fake_->script_device(false); }, "tun2socks.exe",
       [](TunnelSequence& t) {
         t.fake_->end_child("tun2socks.exe", ExitStatus{1, 0});
       },
       "", "[VPN] tun2socks exited with code: Some(1) \u2014 falling back to proxy mode\n", false},
      {"no device: the adapter check after the whole wait", true, 0ms, 300ms,
       [](TunnelSequence& t) {
         t.fake_->script_device(false);
         t.fake_->script_command(kAdapterQuery, platform::CommandOutput{"", "", {1, 0}});
       },
       "tun2socks.exe", nullptr, "", "[VPN] adapter Tavrisol not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listeners.clear();
    fake_ = std::make_shared<test::FakeSystem>();
    core_.reset();
    fs::remove_all(app_);
    fs::remove_all(data_);
    start(Os::windows, c.with_adapter);
    manager().timings.engine_start_wait = c.engine_wait;
    manager().timings.adapter_start_wait = c.adapter_wait;
    if (c.before) c.before(*this);
    const std::string started = "start " + path_text(resource(c.started));
    const auto begin = std::chrono::steady_clock::now();
    std::string progress;
    auto answer = std::async(std::launch::async,
                             [&] { return connect(config_with_inbounds(ports), &progress); });
    if (c.while_waited_for) {
      ASSERT_TRUE(test::wait_until([&] {
        const Lines calls = fake_->calls();
        return std::any_of(calls.begin(), calls.end(),
                           [&](const std::string& line) { return line.starts_with(started); });
      }));
      c.while_waited_for(*this);
    }
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    const CommandAnswer result = answer.get();
    const auto took = std::chrono::steady_clock::now() - begin;
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok) << result.error;
      EXPECT_EQ(status(), "connected");
    } else {
      EXPECT_EQ(result.error, c.error);
      EXPECT_EQ(status(), "error");
    }
    EXPECT_NE(progress.find(c.progress), std::string::npos) << progress;
    if (c.whole_wait) {
      EXPECT_GE(took, std::max(c.engine_wait, c.adapter_wait));
    } else {
      EXPECT_LT(took, 5s) << "the connect took the whole wait";
    }
  }
}

// A probe of the server that the fake answers as told; it counts the probes started and the
// copies of itself that are alive (the watch holds one while it probes).
struct ScriptedProbe {
  struct State {
    std::mutex mutex;
    ProbeOutcome next{ProbeOutcome::Kind::connected, std::chrono::milliseconds(42), {}};
    // A probe then waits, as for a server that never answers, until released (or its limit).
    bool silent = false;
    bool released = false;
    int started = 0;
    std::vector<std::string> targets;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  LatencyProbe probe() const {
    return [state = state](std::string host, std::uint16_t port,
                           std::chrono::milliseconds limit) -> asio::awaitable<ProbeOutcome> {
      bool silent = false;
      ProbeOutcome outcome;
      {
        std::lock_guard guard(state->mutex);
        ++state->started;
        state->targets.push_back(host + ":" + std::to_string(port));
        silent = state->silent;
        outcome = state->next;
      }
      if (silent) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end;) {
          {
            std::lock_guard guard(state->mutex);
            if (state->released) break;
          }
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return ProbeOutcome{ProbeOutcome::Kind::timed_out, {}, {}};
      }
      co_return outcome;
    };
  }
  int started() const {
    std::lock_guard guard(state->mutex);
    return state->started;
  }
};

// The latency comes from a probe of the server's port 443 that runs on its own while
// connected: a statistics call reads its latest result and never waits for the network, a
// failed probe keeps the last latency, and a disconnect stops the probing at once.
TEST_F(TunnelSequence, StatisticsReadTheLatencyOfTheBackgroundProbe) {
  using namespace std::chrono_literals;
  start(Os::windows, /*with_adapter=*/false);
  ScriptedProbe scripted;
  manager().latency_probe = scripted.probe();
  manager().timings.latency_interval = 10ms;
  manager().timings.stats_probe_limit = 30s;
  EXPECT_EQ(core_->call("vpn_get_stats").value["latency_ms"], 0);
  EXPECT_EQ(scripted.started(), 0) << "no probe while disconnected";

  ASSERT_TRUE(connect(kConfig).ok);
  ASSERT_TRUE(
      test::wait_until([&] { return core_->call("vpn_get_stats").value["latency_ms"] == 42; }));
  {
    std::lock_guard guard(scripted.state->mutex);
    EXPECT_EQ(scripted.state->targets.at(0), "203.0.113.5:443");
  }
  {
    std::lock_guard guard(scripted.state->mutex);
    scripted.state->next = ProbeOutcome{ProbeOutcome::Kind::failed, {}, "refused"};
  }
  const int before_failures = scripted.started();
  ASSERT_TRUE(test::wait_until([&] { return scripted.started() >= before_failures + 2; }));
  EXPECT_EQ(core_->call("vpn_get_stats").value["latency_ms"], 42);

  // A server that never answers: the probe under way waits out its 30 s, the commands do not.
  {
    std::lock_guard guard(scripted.state->mutex);
    scripted.state->silent = true;
  }
  const int before_silence = scripted.started();
  ASSERT_TRUE(test::wait_until([&] { return scripted.started() > before_silence; }));
  const auto asked = std::chrono::steady_clock::now();
  const auto stats = core_->call("vpn_get_stats");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(stats.value["latency_ms"], 42);
  const auto down = std::chrono::steady_clock::now();
  ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - down, 1s);
  EXPECT_EQ(core_->call("vpn_get_stats").value["latency_ms"], 0);

  // Once the probe under way has ended, nothing of the probing is left and no probe follows:
  // the probing held the last copy of the probe besides the test's.
  const int at_disconnect = scripted.started();
  manager().latency_probe = nullptr;
  {
    std::lock_guard guard(scripted.state->mutex);
    scripted.state->released = true;
  }
  EXPECT_TRUE(test::wait_until([&] { return scripted.state.use_count() == 1; }, 10s))
      << scripted.state.use_count();
  EXPECT_EQ(scripted.started(), at_disconnect);
}

// The commands and the tunnel share one keeper: the copy saved by the connect's switch is
// the one a proxy_disable puts back, and the interface's proxy_enable after the connect
// saves nothing (the setting is ours by then).
TEST_F(TunnelSequence, ProxyCommandsShareTheTunnelsKeeper) {
  start(Os::windows, /*with_adapter=*/false);
  platform::GnomeProxySnapshot company;
  company.mode = "manual";
  company.http = {"proxy.corp.example", 3128};
  fake_->script_proxy_setting({company});
  ASSERT_TRUE(connect(kConfig).ok);
  fake_->take_calls();
  EXPECT_TRUE(core_->call("proxy_enable").ok);
  EXPECT_EQ(fake_->take_calls(), Lines{"proxy enable"});

  fake_->script_proxy_restore(unexpected(std::string("Failed to disable proxy: not writable")));
  const auto off = core_->call("proxy_disable");
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.error, "Failed to disable proxy: not writable");
  EXPECT_EQ(fake_->take_calls(), Lines{"proxy restore"});
  // The copy is kept for the next try.
  fake_->script_proxy_restore({});
  ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  EXPECT_EQ(fake_->take_calls().back(), "proxy restore");
  EXPECT_EQ(fake_->proxy_setting(), platform::ProxySnapshot{company});
}

TEST_F(TunnelSequence, ProxyCommandsReachTheSwitchWithoutTheManager) {
  start(Os::windows, /*with_adapter=*/false);
  fake_->script_proxy(unexpected(std::string("Failed to set proxy server: not writable")), {});
  const auto on = core_->call("proxy_enable");
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.error, "Failed to set proxy server: not writable");
  EXPECT_TRUE(core_->call("proxy_disable").ok);
  EXPECT_EQ(fake_->take_calls(), (Lines{"proxy read", "proxy enable", "proxy restore"}));
}

}  // namespace
}  // namespace tavrisol
