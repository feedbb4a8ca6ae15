// The connect, disconnect and statistics sequences against the fake platform: the exact
// calls each makes, in order, on the main paths and on each failure. Nothing touches the
// system, so the Windows sequence runs on any host as well.
#include <gtest/gtest.h>

#include <functional>

#include "helpers/fake_platform.hpp"
#include "helpers/test_support.hpp"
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
constexpr char kDefaultRoutes[] =
    "default via 192.0.2.99 dev wlan0 metric 600\n"
    "default via 192.0.2.1 dev eth0 proto dhcp metric 100\n";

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

class TunnelSequence : public ::testing::Test {
 public:
  // A core on the fake with the engine (and, when asked, the adapter program) in place.
  void start(platform::RoutingFamily family, bool with_adapter) {
    auto services = fake_->services(app_, data_);
    services.routing = family;
    if (family == platform::RoutingFamily::windows_route) {
      services.components = {"xray.exe", "tun2socks.exe", "wintun.dll"};
    } else {
      services.components = {"xray", "tun2socks", std::nullopt};
    }
    names_ = services.components;
    fs::create_directories(app_ / "resources");
    test::write_file(app_ / "resources" / std::string(names_.engine), "");
    if (with_adapter) test::write_file(app_ / "resources" / std::string(names_.adapter), "");
    if (names_.driver) test::write_file(app_ / "resources" / std::string(*names_.driver), "driver");
    TunnelTimings timings;
    timings.engine_start_wait = std::chrono::milliseconds(0);
    timings.adapter_start_wait = std::chrono::milliseconds(0);
    ::testing::internal::CaptureStderr();
    core_ =
        test::make_core(std::make_shared<platform::PlatformServices>(std::move(services)), timings);
    ::testing::internal::GetCapturedStderr();
    fake_->script_tool("ip", platform::CommandOutput{kDefaultRoutes, "", {0, 0}});
    fake_->script_tool("powershell", platform::CommandOutput{"192.0.2.1\r\n", "", {0, 0}});
    EXPECT_EQ(fake_->take_calls(), Lines{"folder " + path_text(xray_dir())});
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

  fs::path xray_dir() const { return data_ / "xray"; }
  fs::path config() const { return xray_dir() / "config.json"; }
  fs::path resource(std::string_view name) const { return app_ / "resources" / std::string(name); }
  std::string engine_start() const {
    return "start " + path_text(resource(names_.engine)) + " run -c " + path_text(config()) +
           " [env XRAY_LOCATION_ASSET=" + path_text(xray_dir()) + "]";
  }
  std::string adapter_start() const {
    return "start " + path_text(resource(names_.adapter)) +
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

const Lines kLinuxSetUp = {"run ip -4 route show default",
                           "run ip -4 route add 203.0.113.5/32 via 192.0.2.1 metric 5",
                           "run ip -4 addr replace 10.0.85.2/24 dev Tavrisol",
                           "run ip link set dev Tavrisol up",
                           "run resolvectl dns Tavrisol 8.8.8.8",
                           "run ip -4 route add 0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3",
                           "run ip -4 route add 128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3"};
const Lines kLinuxTearDown = {
    "run ip -4 route del 203.0.113.5/32 metric 5",
    "run ip -4 route del 0.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3",
    "run ip -4 route del 128.0.0.0/1 via 10.0.85.1 dev Tavrisol metric 3"};

TEST_F(TunnelSequence, FullSystemConnectAndDisconnectOnLinux) {
  start(platform::RoutingFamily::linux_ip, /*with_adapter=*/true);
  std::string progress;
  const auto answer = connect(kConfig, &progress);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(fake_->take_calls(),
            (Lines{"write " + path_text(config()), engine_start(), adapter_start()} + kLinuxSetUp));
  EXPECT_EQ(fake_->files().at(config()), kConfig);
  EXPECT_EQ(progress,
            "[VPN] tun2socks started \u2014 full system VPN\n"
            "[VPN] Default gateway: 192.0.2.1\n"
            "[VPN] TUN routes configured \u2014 all traffic through VPN\n");
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(fake_->running(), (Lines{"xray", "tun2socks"}));

  ASSERT_TRUE(call("vpn_disconnect", nlohmann::json::object(), &progress).ok);
  // The adapter program stops before its routes go, the engine after them.
  EXPECT_EQ(fake_->take_calls(), (Lines{"terminate tun2socks"} + kLinuxTearDown +
                                  Lines{"terminate xray", "proxy disable"}));
  EXPECT_EQ(progress, "[VPN] TUN routes cleaned up\n");
  EXPECT_EQ(status(), "disconnected");
  EXPECT_TRUE(fake_->running().empty());
}

TEST_F(TunnelSequence, FullSystemConnectOnWindowsPlacesTheDriverAndUsesRouteAndNetsh) {
  start(platform::RoutingFamily::windows_route, /*with_adapter=*/true);
  ASSERT_TRUE(connect(kConfig).ok);
  const Lines gateway_query = run_lines({windows_routing::gateway_query()});
  EXPECT_EQ(fake_->take_calls(),
            (Lines{"write " + path_text(config()), engine_start(), adapter_start()} +
             gateway_query + run_lines(windows_routing::set_up("203.0.113.5", "192.0.2.1"))));
  // The driver library beside the adapter program and in the working folder.
  EXPECT_TRUE(fs::exists(resource("wintun.dll")));
  EXPECT_EQ(test::read_file(xray_dir() / "wintun.dll"), "driver");

  ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  EXPECT_EQ(fake_->take_calls(), (Lines{"terminate tun2socks.exe"} +
                                  run_lines(windows_routing::tear_down("203.0.113.5")) +
                                  Lines{"terminate xray.exe", "proxy disable"}));
}

TEST_F(TunnelSequence, ProxyModeWithoutTheAdapterProgram) {
  start(platform::RoutingFamily::linux_ip, /*with_adapter=*/false);
  std::string progress;
  ASSERT_TRUE(connect(kConfig, &progress).ok);
  EXPECT_EQ(fake_->take_calls(),
            (Lines{"write " + path_text(config()), engine_start(), "proxy enable"}));
  EXPECT_EQ(progress, "[VPN] tun2socks not found \u2014 using proxy mode only\n");
  EXPECT_EQ(status(), "connected");

  ASSERT_TRUE(core_->call("vpn_disconnect").ok);
  // Without a server the host route is left out of the tear-down; the rest always runs.
  EXPECT_EQ(fake_->take_calls(),
            (Lines{} + kLinuxTearDown + Lines{"terminate xray", "proxy disable"}));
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
      {"engine missing", [](TunnelSequence& t) { fs::remove(t.resource("xray")); }, false,
       "XRay not found at ", "disconnected", [](TunnelSequence&) { return Lines{}; }, ""},
      {"configuration not writable",
       [denied](TunnelSequence& t) { t.fake_->script_write_failure(denied); }, false,
       "Failed to write config: Permission denied (os error 13)", "disconnected",
       [](TunnelSequence& t) { return Lines{"write " + path_text(t.config())}; }, ""},
      {"engine cannot start",
       [denied](TunnelSequence& t) {
         t.fake_->script_child("xray", {denied, std::nullopt});
       },
       false, "Failed to start XRay: Permission denied (os error 13)", "error",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start()};
       },
       ""},
      {"engine exits at once",
       [](TunnelSequence& t) {
         t.fake_->script_child("xray", {std::nullopt, ExitStatus{23, 0}});
       },
       true, "XRay exited with code: Some(23)", "error",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start()};
       },
       ""},
      {"engine killed by a signal",
       [](TunnelSequence& t) {
         t.fake_->script_child("xray", {std::nullopt, ExitStatus{std::nullopt, 9}});
       },
       false, "XRay exited with code: None (killed by signal 9)", "error",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start()};
       },
       ""},
      {"adapter program cannot start: proxy mode",
       [denied](TunnelSequence& t) {
         t.fake_->script_child("tun2socks", {denied, std::nullopt});
       },
       true, "", "connected",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start(), t.adapter_start(),
                      "proxy enable"};
       },
       "[VPN] tun2socks failed to start: Permission denied (os error 13) \u2014 falling back to "
       "proxy mode\n"},
      {"gateway query cannot run: the fall-back gateway",
       [denied](TunnelSequence& t) { t.fake_->script_tool("ip", unexpected(denied)); }, true, "",
       "connected",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start(), t.adapter_start()} +
                run_lines({linux_routing::gateway_query()}) +
                run_lines(linux_routing::set_up("203.0.113.5", "192.168.1.1"));
       },
       "[VPN] Default gateway: 192.168.1.1\n"},
      {"proxy switch fails: not reported",
       [](TunnelSequence& t) {
         t.fake_->script_proxy(unexpected(std::string("Registry error: no")), {});
       },
       false, "", "connected",
       [](TunnelSequence& t) {
         return Lines{"write " + path_text(t.config()), t.engine_start(), "proxy enable"};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<test::FakeSystem>();
    core_.reset();
    fs::remove_all(app_);
    fs::remove_all(data_);
    start(platform::RoutingFamily::linux_ip, c.with_adapter);
    c.arrange(*this);
    std::string progress;
    const auto answer = connect(kConfig, &progress);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.error;
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error.substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(fake_->take_calls(), c.calls(*this));
    EXPECT_NE(progress.find(c.progress_part), std::string::npos) << progress;
  }
}

TEST_F(TunnelSequence, ConnectTwiceWithoutDisconnectEndsTheFirstEngine) {
  start(platform::RoutingFamily::linux_ip, /*with_adapter=*/false);
  ASSERT_TRUE(connect(kConfig).ok);
  fake_->take_calls();
  ASSERT_TRUE(connect(kConfigWithoutServer).ok);
  const Lines calls = fake_->take_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], engine_start());
  EXPECT_EQ(calls[2], "release xray") << "the first engine ends when the second replaces it";
  EXPECT_EQ(fake_->running(), Lines{"xray"});
}

TEST_F(TunnelSequence, StatisticsReadTheCountersAndKeepTheRecordOnFailure) {
  start(platform::RoutingFamily::linux_ip, /*with_adapter=*/false);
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

TEST_F(TunnelSequence, ProxyCommandsReachTheSwitchWithoutTheManager) {
  start(platform::RoutingFamily::linux_ip, /*with_adapter=*/false);
  fake_->script_proxy({}, unexpected(std::string("Failed to disable proxy: not writable")));
  EXPECT_TRUE(core_->call("proxy_enable").ok);
  const auto off = core_->call("proxy_disable");
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.error, "Failed to disable proxy: not writable");
  EXPECT_EQ(fake_->take_calls(), (Lines{"proxy enable", "proxy disable"}));
}

}  // namespace
}  // namespace tavrisol
