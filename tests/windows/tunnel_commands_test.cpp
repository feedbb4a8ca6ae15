// The core's commands on Windows, with stub tools standing in for xray, tun2socks, route,
// netsh and powershell: the command lines that reach each tool, the system proxy values in
// the registry, and the latency probe against loopback.
//
// The tools run from the system folder only, so the stubs are put there (the Wine prefix is
// the run's own; Wine has no route.exe, and its netsh and powershell ignore their
// arguments). Wine's error texts differ from Windows' (only the " (os error N)" form is
// checked).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include <winhttp.h>

#include <functional>

#include "commands.hpp"
#include "console_helper.hpp"
#include "core_service.hpp"
#include "helper_tunnel_windows.hpp"
#include "platform/connection_record.hpp"
#include "platform/default_route.hpp"
#include "platform/platform_services.hpp"
#include "platform/process_identity.hpp"
#include "platform/proxy_snapshot.hpp"
#include "proxy_keeper.hpp"
#include "runtime.hpp"
#include "tunnel_manager.hpp"
#include "wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol {
namespace {

using wintest::beside_tests;
using wintest::ScopedEnv;
using wintest::TempDir;

constexpr wchar_t kInternetSettings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string kAdapterScript =
    "(Get-NetAdapter -Name 'Tavrisol' -ErrorAction SilentlyContinue).Name";
const std::string kRoutesScript =
    "Get-NetRoute -AddressFamily IPv4 | ForEach-Object { $_.DestinationPrefix + ' ' + "
    "$_.NextHop }";
const std::string kBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

using Args = std::vector<std::string>;

// The lock-free commands' target: the real platform and no managed state. Each target has
// a keeper of its own, as each run of the program has.
CommandTarget system_target() {
  auto services = std::make_shared<platform::PlatformServices>(platform::make_platform_services());
  return {nullptr, services, std::make_shared<ProxyKeeper>(services)};
}

class GrantedRights final : public platform::NetworkRights {
 public:
  Expected<void, std::string> check() override { return {}; }
};

// An app run as an ordinary user.
class DeniedRights final : public platform::NetworkRights {
 public:
  Expected<void, std::string> check() override {
    return unexpected(std::string("not running as administrator"));
  }
};

// The gateway of the routes the stub lists (the machine's own is read by the real reader).
class FixedGateway final : public platform::GatewayReader {
 public:
  Expected<std::string, platform::OsError> read() override { return std::string("192.168.7.1"); }
};

class TunnelCommands : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp_.path() / "app" / "resources");
    wintest::install_system_tool_stubs();
    log_path_ = temp_.path() / "tools.jsonl";
    log_ = std::make_unique<ScopedEnv>(L"TAVRISOL_STUB_LOG", log_path_.wstring());
    const auto old_path = wintest::get_env(L"PATH").value_or(L"");
    path_ = std::make_unique<ScopedEnv>(L"PATH",
                                        beside_tests(L"stub-path").wstring() + L";" + old_path);
    gateway_ = std::make_unique<ScopedEnv>(L"TAVRISOL_STUB_OUTPUT_POWERSHELL", L"192.168.7.1\r\n");
    // The adapter and the routes as Windows would list them after the set-up.
    adapter_ =
        std::make_unique<ScopedEnv>(L"TAVRISOL_STUB_OUTPUT_POWERSHELL_ADAPTER", L"Tavrisol\r\n");
    routes_ = std::make_unique<ScopedEnv>(
        L"TAVRISOL_STUB_OUTPUT_POWERSHELL_ROUTES",
        L"0.0.0.0/0 192.168.7.1\r\n0.0.0.0/1 10.0.85.1\r\n128.0.0.0/1 10.0.85.1\r\n"
        L"203.0.113.7/32 192.168.7.1\r\n");
  }

  std::filesystem::path resources() const { return temp_.path() / "app" / "resources"; }

  void put_component(const char* name) {
    std::filesystem::copy_file(beside_tests(L"tavrisol-stub-tool.exe"), resources() / name);
  }

  // `adjust` changes the platform's services last (its rights, its helper service).
  void create_manager(std::chrono::milliseconds engine_wait = std::chrono::milliseconds(300),
                      bool machine_gateway = false,
                      const std::function<void(platform::PlatformServices&)>& adjust = {}) {
    auto services =
        std::make_shared<platform::PlatformServices>(platform::make_platform_services());
    if (!machine_gateway) services->gateway = std::make_unique<FixedGateway>();
    services->paths =
        std::make_unique<platform::FixedAppPaths>(temp_.path() / "app", temp_.path() / "data");
    services->rights = std::make_unique<GrantedRights>();  // whatever Wine's token says
    if (adjust) adjust(*services);
    CoreOptions options;
    options.source_dir.clear();
    options.timings = TunnelTimings{};
    options.timings->engine_start_wait = engine_wait;
    options.timings->adapter_start_wait = std::chrono::milliseconds(50);
    options.timings->ping_limit = std::chrono::milliseconds(5000);
    auto core = CoreService::create(std::move(services), options);
    ASSERT_TRUE(core) << core.error();
    core_ = std::move(*core);
    // The configurations' server is not ours: the latency probe reaches loopback only.
    TunnelManager* manager = asio::co_spawn(
                                 core_->runtime().executor(),
                                 [](ManagedState state) -> asio::awaitable<TunnelManager*> {
                                   co_return (*co_await state->lock()).get();
                                 }(core_->state()),
                                 asio::use_future)
                                 .get();
    manager->latency_probe = [](std::string host, std::uint16_t port,
                                std::chrono::milliseconds limit) -> asio::awaitable<ProbeOutcome> {
      if (host.rfind("127.", 0) == 0) co_return co_await probe_tcp_connect(host, port, limit);
      co_return ProbeOutcome{ProbeOutcome::Kind::failed, {}, "not probed in tests"};
    };
    xray_dir_ = temp_.path() / "data" / "xray";
    config_path_ = xray_dir_ / "config.json";
  }

  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return core_->call(name, std::move(args));
  }

  // The records of the tools started after the first `skip`, in start order, once `count`
  // of them are there (a program that stays up may write its record late).
  std::vector<nlohmann::json> tool_records(std::size_t count, std::size_t skip = 0) const {
    return wintest::wait_for_tool_records(log_path_, count, skip);
  }

  // The same, each as the tool's name and arguments.
  std::vector<std::pair<std::string, Args>> tool_runs(std::size_t count,
                                                      std::size_t skip = 0) const {
    std::vector<std::pair<std::string, Args>> runs;
    for (const auto& line : tool_records(count, skip)) {
      runs.emplace_back(line["tool"].get<std::string>(), line["args"].get<Args>());
    }
    return runs;
  }

  TempDir temp_;
  std::filesystem::path log_path_;
  std::unique_ptr<ScopedEnv> log_, path_, gateway_, adapter_, routes_;
  std::filesystem::path xray_dir_, config_path_;
  std::unique_ptr<CoreService> core_;
};

const char kConfig[] =
    R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443}]}}]})";

TEST_F(TunnelCommands, FullSystemConnectAndDisconnectRunTheseCommandLines) {
  put_component("xray.exe");
  put_component("tun2socks.exe");
  wintest::write_file(resources() / "wintun.dll", "driver");
  create_manager();

  const auto connected = call("vpn_connect", {{"configJson", kConfig}});
  ASSERT_TRUE(connected.ok) << connected.error;
  EXPECT_EQ(connected.value.dump(), "null");
  EXPECT_EQ(wintest::read_file(config_path_), kConfig);
  EXPECT_TRUE(std::filesystem::exists(xray_dir_ / "wintun.dll"));

  const std::vector<std::pair<std::string, Args>> expected = {
      {"xray", {"run", "-c", platform::narrow(config_path_.native())}},
      {"tun2socks", {"-device", "tun://Tavrisol", "-proxy", "socks5://127.0.0.1:10808"}},
      {"powershell", {"-NoProfile", "-Command", kAdapterScript}},
      {"route", {"add", "203.0.113.7", "mask", "255.255.255.255", "192.168.7.1", "metric", "5"}},
      {"netsh",
       {"interface", "ip", "set", "address", "Tavrisol", "static", "10.0.85.2", "255.255.255.0",
        "10.0.85.1"}},
      {"netsh", {"interface", "ip", "set", "dns", "Tavrisol", "static", "8.8.8.8", "validate=no"}},
      {"netsh", {"interface", "ipv4", "set", "interface", "Tavrisol", "metric=1"}},
      {"route", {"add", "0.0.0.0", "mask", "128.0.0.0", "10.0.85.1", "metric", "3"}},
      {"route", {"add", "128.0.0.0", "mask", "128.0.0.0", "10.0.85.1", "metric", "3"}},
      {"powershell", {"-NoProfile", "-Command", kRoutesScript}},
  };
  EXPECT_EQ(tool_runs(expected.size()), expected);
  EXPECT_EQ(call("vpn_get_status").value.dump(), "\"connected\"");
  const auto lines = tool_records(expected.size());
  ASSERT_EQ(lines.size(), expected.size());
  // The engine gets its data folder; the adapter program runs in it.
  EXPECT_EQ(lines[0]["asset_dir"], platform::narrow(xray_dir_.native()));
  EXPECT_TRUE(
      std::filesystem::equivalent(platform::widen(lines[1]["cwd"].get<std::string>()), xray_dir_));
  EXPECT_EQ(lines[1]["asset_dir"], nullptr);
  const long long engine_pid = lines[0]["pid"];
  const long long adapter_pid = lines[1]["pid"];
  EXPECT_TRUE(wintest::process_running(engine_pid));
  EXPECT_TRUE(wintest::process_running(adapter_pid));

  const auto disconnected = call("vpn_disconnect");
  ASSERT_TRUE(disconnected.ok) << disconnected.error;
  const std::vector<std::pair<std::string, Args>> teardown = {
      {"route", {"delete", "203.0.113.7"}},
      {"route", {"delete", "0.0.0.0", "mask", "128.0.0.0"}},
      {"route", {"delete", "128.0.0.0", "mask", "128.0.0.0"}},
  };
  EXPECT_EQ(tool_runs(teardown.size(), expected.size()), teardown);
  EXPECT_FALSE(wintest::process_running(engine_pid));
  EXPECT_FALSE(wintest::process_running(adapter_pid));
  EXPECT_EQ(call("vpn_get_status").value.dump(), "\"disconnected\"");
}

TEST_F(TunnelCommands, ConnectFailuresNameTheWindowsPathAndExitCode) {
  // Long enough for a program that exits at once to have ended under a busy Wine.
  create_manager(std::chrono::seconds(5));
  // No engine anywhere: its path in the working folder, backslashes doubled.
  auto missing = call("vpn_connect", {{"configJson", kConfig}});
  ASSERT_FALSE(missing.ok);
  std::string quoted;
  for (const char c : platform::narrow((xray_dir_ / "xray.exe").native())) {
    if (c == '\\') quoted += '\\';
    quoted += c;
  }
  EXPECT_EQ(missing.error, "XRay not found at \"" + quoted + "\"");
  EXPECT_EQ(call("vpn_get_status").value.dump(), "\"disconnected\"");

  // An engine that ends at once with an NTSTATUS code: the code as a signed 32-bit number.
  std::filesystem::copy_file(beside_tests(L"tavrisol-stub-tool.exe"), xray_dir_ / "xray.exe");
  ScopedEnv exit_code(L"TAVRISOL_STUB_EXIT_XRAY", L"3221225781");  // 0xC0000135
  auto ended = call("vpn_connect", {{"configJson", kConfig}});
  ASSERT_FALSE(ended.ok);
  EXPECT_EQ(ended.error, "XRay exited with code: Some(-1073741515)");
  EXPECT_EQ(call("vpn_get_status").value.dump(), "\"error\"");
}

// The gateway comes from the machine's routing table, not from a program: the host route to
// the server is the first tool run after the adapter's check.
TEST_F(TunnelCommands, HostRouteGoesThroughTheRoutingTablesGateway) {
  put_component("xray.exe");
  put_component("tun2socks.exe");
  create_manager(std::chrono::milliseconds(300), true);
  const auto gateway = platform::make_gateway_reader()->read();
  ASSERT_TRUE(gateway) << gateway.error().text();
  (void)call("vpn_connect", {{"configJson", kConfig}});
  const auto runs = tool_runs(4);
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[2], (std::pair<std::string, Args>{"powershell",
                                                   {"-NoProfile", "-Command", kAdapterScript}}));
  EXPECT_EQ(
      runs[3],
      (std::pair<std::string, Args>{
          "route", {"add", "203.0.113.7", "mask", "255.255.255.255", *gateway, "metric", "5"}}));
}

TEST_F(TunnelCommands, ProxyModeConnectSwitchesTheSystemProxyOn) {
  put_component("xray.exe");
  create_manager();
  ASSERT_TRUE(call("proxy_disable").ok);

  const auto connected = call("vpn_connect", {{"configJson", kConfig}});
  ASSERT_TRUE(connected.ok) << connected.error;
  // No adapter program: no routing tool runs.
  const auto runs = tool_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, "xray");
  const auto enabled = wintest::read_user_registry_value(kInternetSettings, L"ProxyEnable");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->type, static_cast<unsigned long>(REG_DWORD));
  EXPECT_EQ(enabled->dword(), 1u);
  EXPECT_EQ(call("vpn_get_status").value.dump(), "\"connected\"");
}

// The counters come from the IP Helper: no poll starts a program (a powershell would be the
// stub, which records every start). Wine has no adapter named Tavrisol: nothing to count.
TEST_F(TunnelCommands, TenStatisticsPollsStartNoProgram) {
  create_manager();
  ScopedEnv reading(L"TAVRISOL_STUB_OUTPUT_POWERSHELL", L"1000|2000\r\n");
  for (int i = 0; i < 10; ++i) {
    auto answer = call("vpn_get_stats");
    ASSERT_TRUE(answer.ok) << answer.error;
    auto record = nlohmann::json::parse(answer.value.dump());
    EXPECT_EQ(record["download_total"], 0);
    EXPECT_EQ(record["upload_total"], 0);
  }
  // Each tool run is waited for and writes its record before it ends.
  EXPECT_TRUE(wintest::read_json_lines(log_path_).empty());
}

TEST_F(TunnelCommands, PingMeasuresALoopbackListener) {
  create_manager();
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  const auto answer = call("vpn_ping", {{"host", "127.0.0.1"}, {"port", port}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_LT(std::stoull(answer.value.dump()), 3000u);
}

TEST_F(TunnelCommands, PingOfAClosedPortGivesTheSystemsRefusal) {
  create_manager();
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = listener.local_endpoint().port();
  }
  const auto answer = call("vpn_ping", {{"host", "127.0.0.1"}, {"port", port}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error.rfind("Connection failed: ", 0), 0u) << answer.error;
  const std::string suffix = " (os error 10061)";
  ASSERT_GE(answer.error.size(), suffix.size());
  EXPECT_EQ(answer.error.substr(answer.error.size() - suffix.size()), suffix) << answer.error;
}

TEST(SystemProxy, EnableWritesTheThreeValuesWithTheirTypesAndSizes) {
  Runtime runtime(2);
  const auto answer = wintest::run_sync(
      runtime, run_command("proxy_enable", nlohmann::json::object(), system_target()));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.dump(), "null");
  // Twice in a row: the same values again.
  ASSERT_TRUE(wintest::run_sync(
                  runtime, run_command("proxy_enable", nlohmann::json::object(), system_target()))
                  .ok);

  const auto enable = wintest::read_user_registry_value(kInternetSettings, L"ProxyEnable");
  ASSERT_TRUE(enable);
  EXPECT_EQ(enable->type, static_cast<unsigned long>(REG_DWORD));
  EXPECT_EQ(enable->bytes, (std::vector<unsigned char>{1, 0, 0, 0}));

  const auto server = wintest::read_user_registry_value(kInternetSettings, L"ProxyServer");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->type, static_cast<unsigned long>(REG_SZ));
  EXPECT_EQ(server->text(), "127.0.0.1:10809");
  EXPECT_EQ(server->bytes.size(), (15u + 1u) * 2u);  // UTF-16 with its NUL

  ASSERT_EQ(kBypassList.size(), 182u);
  const auto bypass = wintest::read_user_registry_value(kInternetSettings, L"ProxyOverride");
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->type, static_cast<unsigned long>(REG_SZ));
  EXPECT_EQ(bypass->text(), kBypassList);
  EXPECT_EQ(bypass->bytes.size(), (182u + 1u) * 2u);
}

TEST(SystemProxy, DisableClearsOnlyTheSwitch) {
  Runtime runtime(2);
  ASSERT_TRUE(wintest::run_sync(
                  runtime, run_command("proxy_enable", nlohmann::json::object(), system_target()))
                  .ok);
  const auto answer = wintest::run_sync(
      runtime, run_command("proxy_disable", nlohmann::json::object(), system_target()));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.dump(), "null");
  const auto enable = wintest::read_user_registry_value(kInternetSettings, L"ProxyEnable");
  ASSERT_TRUE(enable);
  EXPECT_EQ(enable->type, static_cast<unsigned long>(REG_DWORD));
  EXPECT_EQ(enable->dword(), 0u);
  EXPECT_EQ(wintest::read_user_registry_value(kInternetSettings, L"ProxyServer")->text(),
            "127.0.0.1:10809");
  EXPECT_EQ(wintest::read_user_registry_value(kInternetSettings, L"ProxyOverride")->text(),
            kBypassList);
}

// The values the proxy switch reads and writes back, as stored (none: absent).
struct InternetValues {
  std::optional<DWORD> enable;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::string> pac;
  // Connections\DefaultConnectionSettings (REG_BINARY), decoded; its change counter is
  // checked on its own (read_values leaves it 0).
  std::optional<platform::ConnectionRecord> connection;
  bool operator==(const InternetValues&) const = default;
};

constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

void put_values(const InternetValues& values) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (values.enable) {
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&*values.enable), sizeof(DWORD));
  } else {
    RegDeleteValueW(key, L"ProxyEnable");
  }
  for (auto [name, text] :
       {std::pair{L"ProxyServer", &values.server}, std::pair{L"ProxyOverride", &values.bypass},
        std::pair{L"AutoConfigURL", &values.pac}}) {
    if (*text) {
      const std::wstring wide = platform::widen(**text);
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                     static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key, name);
    }
  }
  RegCloseKey(key);
  if (values.connection) {
    const auto bytes = platform::encode_connection_record(*values.connection);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kConnections, L"DefaultConnectionSettings",
                              REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  } else {
    RegDeleteTreeW(HKEY_CURRENT_USER, kConnections);
  }
}

// The record's change counter now, 0 without a record.
std::uint32_t record_counter() {
  auto record = wintest::read_user_registry_value(kConnections, L"DefaultConnectionSettings");
  if (!record) return 0;
  auto decoded = platform::decode_connection_record({record->bytes.begin(), record->bytes.end()});
  return decoded ? decoded->counter : 0;
}

InternetValues read_values() {
  InternetValues values;
  if (auto enable = wintest::read_user_registry_value(kInternetSettings, L"ProxyEnable")) {
    EXPECT_EQ(enable->type, static_cast<unsigned long>(REG_DWORD));
    values.enable = enable->dword();
  }
  for (auto [name, text] :
       {std::pair{L"ProxyServer", &values.server}, std::pair{L"ProxyOverride", &values.bypass},
        std::pair{L"AutoConfigURL", &values.pac}}) {
    if (auto value = wintest::read_user_registry_value(kInternetSettings, name)) {
      EXPECT_EQ(value->type, static_cast<unsigned long>(REG_SZ));
      *text = value->text();
    }
  }
  if (auto record = wintest::read_user_registry_value(kConnections, L"DefaultConnectionSettings")) {
    EXPECT_EQ(record->type, static_cast<unsigned long>(REG_BINARY));
    values.connection =
        platform::decode_connection_record({record->bytes.begin(), record->bytes.end()});
    EXPECT_TRUE(values.connection);
    if (values.connection) values.connection->counter = 0;
  }
  return values;
}

// Text in the system's ANSI code page, as the record holds it.
std::string ansi(const std::string& utf8) {
  const std::wstring wide = platform::widen(utf8);
  std::string text(wide.size() * 4, '\0');
  text.resize(WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                  text.data(), static_cast<int>(text.size()), nullptr, nullptr));
  return text;
}

// A connection record as Windows writes it, with what auto-detection found after the texts.
platform::ConnectionRecord connection_record(std::uint32_t flags, const std::string& server = "",
                                             const std::string& bypass = "",
                                             const std::string& pac = "") {
  platform::ConnectionRecord record;
  record.flags = flags;
  record.proxy_server = ansi(server);
  record.proxy_bypass = ansi(bypass);
  record.auto_config_url = ansi(pac);
  record.rest.clear();
  for (int i = 0; i < 32; ++i) record.rest.push_back(static_cast<std::uint8_t>(0xa0 + i));
  return record;
}

// What WinHTTP (and so Chrome and Edge) takes for the user's setting.
struct WinHttpView {
  bool auto_detect = false;
  std::string pac, proxy, bypass;
  bool operator==(const WinHttpView&) const = default;
};

void PrintTo(const WinHttpView& view, std::ostream* out) {
  *out << "{auto_detect " << view.auto_detect << ", pac \"" << view.pac << "\", proxy \""
       << view.proxy << "\", bypass \"" << view.bypass << "\"}";
}

WinHttpView winhttp_view() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  EXPECT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config)) << GetLastError();
  WinHttpView view;
  view.auto_detect = config.fAutoDetect != FALSE;
  for (auto [text, out] :
       {std::pair{config.lpszAutoConfigUrl, &view.pac}, std::pair{config.lpszProxy, &view.proxy},
        std::pair{config.lpszProxyBypass, &view.bypass}}) {
    if (text) *out = platform::narrow(text);
    if (text) GlobalFree(text);
  }
  return view;
}

// The user's own values are saved by the first enable, switched while connected (a PAC
// address and auto-detection go, since WinINet would prefer them to our proxy) and put back
// by the disable, absent values as absent; a setting that was ours already goes off.
TEST(SystemProxy, TheUsersOwnValuesComeBackAfterTheSwitch) {
  const std::string ours = "127.0.0.1:10809";
  const std::string pac = "http://wpad.corp.example/proxy.pac";
  struct Case {
    const char* name;
    InternetValues before;
    InternetValues after;
  };
  const Case cases[] = {
      {"PAC address and auto-detection",
       {0, std::nullopt, "<local>", pac, connection_record(0x0d, "", "<local>", pac)},
       {0, std::nullopt, "<local>", pac, connection_record(0x0d, "", "<local>", pac)}},
      {"company proxy, no connection record",
       {1, "proxy.corp.example:3128", std::nullopt, std::nullopt, std::nullopt},
       {1, "proxy.corp.example:3128", std::nullopt, std::nullopt, std::nullopt}},
      {"nothing set", {}, {}},
      {"ours already (a run that crashed): only the proxy flag goes",
       {1, ours, kBypassList, std::nullopt, connection_record(0x03, ours, kBypassList)},
       {0, ours, kBypassList, std::nullopt, connection_record(0x01, ours, kBypassList)}},
  };
  Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_values(c.before);
    ASSERT_EQ(read_values(), c.before);
    const CommandTarget target = system_target();  // one run: one keeper
    for (int i = 0; i < 2; ++i) {
      const auto on =
          wintest::run_sync(runtime, run_command("proxy_enable", nlohmann::json::object(), target));
      ASSERT_TRUE(on.ok) << on.error;
    }
    // Switched: the legacy values and the record say the same, the record's counter one
    // more for each write, what auto-detection found kept.
    InternetValues switched = c.before;
    switched.enable = 1;
    switched.server = ours;
    switched.bypass = kBypassList;
    switched.pac = std::nullopt;
    switched.connection = connection_record(0x03, ours, kBypassList);
    if (!c.before.connection) switched.connection->rest.assign(32, 0);
    EXPECT_EQ(read_values(), switched);
    EXPECT_EQ(record_counter(), 2u);

    const auto off =
        wintest::run_sync(runtime, run_command("proxy_disable", nlohmann::json::object(), target));
    ASSERT_TRUE(off.ok) << off.error;
    EXPECT_EQ(read_values(), c.after);
    if (c.after.connection) EXPECT_EQ(record_counter(), 3u);
  }
}

// WinHTTP's view, which Chrome and Edge take: our proxy while switched, the user's own
// setting after the switch back (Wine's WinHTTP reads only the record, so this shows the
// record we write).
TEST(SystemProxy, WinHttpSeesTheSwitchAndTheUsersSettingAfterIt) {
  const std::string pac = "http://wpad.corp.example/proxy.pac";
  const InternetValues settings[] = {
      {},
      {0, std::nullopt, std::nullopt, pac, connection_record(0x0d, "", "", pac)},
      {1, "proxy.corp.example:3128", "<local>", std::nullopt,
       connection_record(0x03, "proxy.corp.example:3128", "<local>")},
  };
  Runtime runtime(2);
  for (const auto& before : settings) {
    put_values(before);
    const WinHttpView users = winhttp_view();
    const CommandTarget target = system_target();
    ASSERT_TRUE(
        wintest::run_sync(runtime, run_command("proxy_enable", nlohmann::json::object(), target))
            .ok);
    EXPECT_EQ(winhttp_view(), (WinHttpView{false, "", "127.0.0.1:10809", kBypassList}));
    ASSERT_TRUE(
        wintest::run_sync(runtime, run_command("proxy_disable", nlohmann::json::object(), target))
            .ok);
    EXPECT_EQ(winhttp_view(), users);
  }
  // Nothing saved (the switch of a run that crashed): the disable takes our proxy away.
  put_values({1, "127.0.0.1:10809", kBypassList, std::nullopt,
              connection_record(0x03, "127.0.0.1:10809", kBypassList)});
  ASSERT_TRUE(wintest::run_sync(
                  runtime, run_command("proxy_disable", nlohmann::json::object(), system_target()))
                  .ok);
  EXPECT_EQ(winhttp_view(), WinHttpView{});
}

TEST(SystemProxy, SavedValuesRoundTripThroughTheirJsonForm) {
  const std::string server = "http=a.example:1;https=b.example:2", bypass = "*.example;<local>",
                    pac = "file://C:/Users/\u0410\u043d\u043d\u0430/proxy.pac";
  put_values({7, server, bypass, pac, connection_record(0x0f, server, bypass, pac)});
  const InternetValues stored = read_values();
  const auto proxy = platform::make_system_proxy();
  auto saved = proxy->read_current();
  ASSERT_TRUE(saved) << saved.error().text();
  const auto& windows = std::get<platform::WindowsProxySnapshot>(saved->setting);
  EXPECT_EQ(windows.proxy_enable, 7u);
  EXPECT_EQ(windows.auto_config_url, "file://C:/Users/\u0410\u043d\u043d\u0430/proxy.pac");
  EXPECT_EQ(windows.auto_detect, true);
  auto back = platform::proxy_snapshot_from_json(nlohmann::json::parse(to_json(*saved).dump()));
  ASSERT_TRUE(back) << back.error();

  ASSERT_TRUE(proxy->enable());
  ASSERT_TRUE(proxy->restore(*back));
  EXPECT_EQ(read_values(), stored);
  // A record of the other desktop is refused before anything is written.
  const auto refused = proxy->restore({platform::GnomeProxySnapshot{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Failed to disable proxy: the saved proxy setting is not one of this system's");
  EXPECT_EQ(read_values(), stored);
}

// Nothing of ours to undo: the user's own values are not replaced by "off".
TEST(SystemProxy, DisableWithoutAnEarlierEnableLeavesTheUsersValues) {
  for (const InternetValues& before :
       {InternetValues{}, InternetValues{1, "proxy.corp.example:3128", "<local>", std::nullopt,
                                         connection_record(0x0b)}}) {
    put_values(before);
    Runtime runtime(2);
    const auto answer = wintest::run_sync(
        runtime, run_command("proxy_disable", nlohmann::json::object(), system_target()));
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(read_values(), before);
  }
}

// Wine keeps no access lists on registry keys, so the "Registry error: " path (a key that
// cannot be opened with full access) cannot be shown here.

// Full-system mode through the helper service: none installed, an app run as an ordinary
// user stays in proxy mode and says why; its own tun2socks and routes are never tried. (The
// service manager's answer is the client's: the service test installs the real service in
// this Wine prefix, perhaps at the same time.)
TEST_F(TunnelCommands, WithoutTheHelperServiceAnOrdinaryUserGetsProxyModeAndTheReason) {
  put_component("xray.exe");
  put_component("tun2socks.exe");
  platform::HelperPipeClientOptions none;
  none.expected_server = []() -> Expected<std::uint32_t, std::string> {
    return unexpected(std::string(platform::kHelperNotInstalledText));
  };
  create_manager(std::chrono::milliseconds(300), false, [&](platform::PlatformServices& services) {
    services.rights = std::make_unique<DeniedRights>();
    services.full_system = std::make_unique<platform::HelperServiceTunnel>(none);
  });
  ASSERT_TRUE(call("proxy_disable").ok);
  EXPECT_EQ(call("full_system_service_get").value.dump(),
            std::string(R"({"service":true,"available":false,"reason":")") +
                platform::kHelperNotInstalledText + "\"}");
  const auto connected = call("vpn_connect", {{"configJson", kConfig}});
  ASSERT_TRUE(connected.ok) << connected.error;
  const auto state = call("vpn_get_state");
  EXPECT_EQ(state.value["status"], "connected") << state.value.dump();
  EXPECT_EQ(state.value["mode"], "proxy");
  EXPECT_EQ(state.value["last_error"],
            std::string("Full system VPN unavailable (") + platform::kHelperNotInstalledText + ")");
  const auto runs = tool_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, "xray");
  const auto enabled = wintest::read_user_registry_value(kInternetSettings, L"ProxyEnable");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->dword(), 1u);
  ASSERT_TRUE(call("vpn_disconnect").ok);
}

// With the service's logic answering on its pipe: the core's engine starts first, then the
// service is asked to connect, and its refusal (its tun2socks ended) reaches vpn_get_state
// while the connect goes on in proxy mode.
TEST_F(TunnelCommands, TheHelperServicesRefusalReachesTheState) {
  put_component("xray.exe");
  put_component("tun2socks.exe");
  helper::console_test::ConsoleHelper service(
      {helper::console_test::own_sid()},
      {{"TAVRISOL_STUB_LOG", platform::narrow(log_path_.wstring())},
       {"TAVRISOL_STUB_EXIT_TUN2SOCKS", "3"}});
  const auto pid = static_cast<std::uint32_t>(service.child().id());
  platform::HelperPipeClientOptions options;
  options.pipe = service.pipe();
  options.expected_server = [pid]() -> Expected<std::uint32_t, std::string> { return pid; };
  platform::FullSystemTunnel* helper = nullptr;
  create_manager(std::chrono::milliseconds(300), false, [&](platform::PlatformServices& services) {
    services.rights = std::make_unique<DeniedRights>();
    services.full_system = std::make_unique<platform::HelperServiceTunnel>(options);
    helper = services.full_system.get();
  });
  ASSERT_FALSE(helper->runs_engine());
  EXPECT_EQ(helper->absent(), std::nullopt);
  const auto before = helper->state(std::chrono::seconds(5));
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->status, platform::HelperTunnelState::Status::disconnected);

  const auto connected = call("vpn_connect", {{"configJson", kConfig}});
  ASSERT_TRUE(connected.ok) << connected.error;
  const auto state = call("vpn_get_state");
  EXPECT_EQ(state.value["mode"], "proxy") << state.value.dump();
  EXPECT_EQ(state.value["last_error"],
            "Full system VPN unavailable (tun2socks exited with code: Some(3))");
  // The core's engine, then the service's tun2socks from the service's folder.
  const auto runs = tool_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, "xray");
  EXPECT_EQ(runs[1],
            (std::pair<std::string, Args>{
                "tun2socks", {"-device", "tun://Tavrisol", "-proxy", "socks5://127.0.0.1:10808"}}));
  EXPECT_TRUE(platform::same_program(
      std::filesystem::path(platform::widen(tool_records(2)[1]["program"].get<std::string>())),
      {service.folder() / "tun2socks.exe"}));
  // The service keeps the error; it holds nothing of ours (no block without the kill switch).
  const auto after = helper->state(std::chrono::seconds(5));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, platform::HelperTunnelState::Status::error);
  EXPECT_EQ(after->last_error, "tun2socks exited with code: Some(3)");
  EXPECT_FALSE(after->kill_switch_blocking);
  ASSERT_TRUE(call("vpn_disconnect").ok);
  EXPECT_EQ(call("vpn_get_state").value["last_error"], nullptr);
}

// The Settings button's install with no helper program beside the app: refused with the path
// it looked at, before any prompt, and the service's state is unchanged. (The prompt itself
// cannot be answered here: Wine has no UAC.)
TEST(ServiceInstall, RefusesWithoutTheHelperProgramBesideTheApp) {
  TempDir app;
  // A helper elsewhere is never looked for.
  std::filesystem::create_directories(app.path() / "resources");
  std::filesystem::copy_file(TAVRISOL_HELPER_EXE, app.path() / "resources" / "tavrisol-helper.exe");
  auto target = system_target();
  platform::HelperPipeClientOptions none;
  none.expected_server = []() -> Expected<std::uint32_t, std::string> {
    return unexpected(std::string(platform::kHelperNotInstalledText));
  };
  target.platform->full_system = std::make_unique<platform::HelperServiceTunnel>(none);
  target.platform->service_installer = platform::make_service_installer(app.path());
  Runtime runtime(2);
  const auto answer = wintest::run_sync(
      runtime, run_command("full_system_service_install", nlohmann::json::object(), target));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "The service's program is missing: " +
                              platform::narrow((app.path() / "tavrisol-helper.exe").wstring()));
  const auto state = wintest::run_sync(
      runtime, run_command("full_system_service_get", nlohmann::json::object(), target));
  EXPECT_EQ(state.value["available"], false);
  // The real platform offers the install on Windows.
  EXPECT_NE(platform::make_platform_services().service_installer, nullptr);
}

}  // namespace
}  // namespace tavrisol
