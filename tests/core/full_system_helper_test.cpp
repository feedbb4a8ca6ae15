// Full-system mode set up by the helper, against a fake of it on the fake platform: what the
// connect hands over and what it leaves to the helper (no engine of the core's own), the
// fall-back to proxy mode with the helper's reason, a drop the watch sees, the kill switch
// and the statistics from the helper's engine; and the Windows model, where the helper
// service sets up the rest around the core's own engine.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "helpers/fake_platform.hpp"
#include "helpers/test_support.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using State = platform::HelperTunnelState;

constexpr char kConfig[] =
    R"({"inbounds":[{"listen":"0.0.0.0","port":10808,"protocol":"socks"}],)"
    R"("outbounds":[{"settings":{"vnext":[{"address":"203.0.113.5","port":443}]}}]})";
constexpr std::uint16_t kStatsPort = 47001;

// The helper as the core sees it: each verb recorded, its answers scripted; asked from the
// watch's thread too.
class FakeHelper final : public platform::FullSystemTunnel {
 public:
  struct Shared {
    std::mutex mutex;
    Lines calls;
    std::string config;                  // the last connect's configuration
    std::optional<std::string> refusal;  // every verb fails with it
    State now;                           // what state() answers
    // The Windows model: the core runs the engine, the helper service the rest; and why no
    // service is there.
    bool runs_engine = true;
    std::optional<std::string> absent;
    int absent_asks = 0;
  };
  explicit FakeHelper(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  bool runs_engine() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->runs_engine;
  }
  std::optional<std::string> absent() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->absent_asks;
    return shared_->absent;
  }

  Expected<State, std::string> connect(const std::string& config, bool kill_switch,
                                       std::chrono::milliseconds) override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back(std::string("connect kill_switch=") + (kill_switch ? "on" : "off"));
    shared_->config = config;
    if (shared_->refusal) return unexpected(*shared_->refusal);
    shared_->now =
        State{State::Status::connected, false, std::nullopt, true, kStatsPort, {"socks"}};
    return shared_->now;
  }
  Expected<State, std::string> disconnect(std::chrono::milliseconds) override {
    std::lock_guard lock(shared_->mutex);
    return answer("disconnect", State{});
  }
  Expected<State, std::string> state(std::chrono::milliseconds) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->refusal) return unexpected(*shared_->refusal);
    return shared_->now;
  }
  Expected<State, std::string> set_kill_switch(bool enabled, std::chrono::milliseconds) override {
    std::lock_guard lock(shared_->mutex);
    State next = shared_->now;
    if (!enabled) next.kill_switch_blocking = false;  // the block an ended engine left goes
    return answer(std::string("kill_switch ") + (enabled ? "on" : "off"), next);
  }

 private:
  // Under the lock.
  Expected<State, std::string> answer(const std::string& call, State next) {
    shared_->calls.push_back(call);
    if (shared_->refusal) return unexpected(*shared_->refusal);
    shared_->now = next;
    return next;
  }

  std::shared_ptr<Shared> shared_;
};

// The service's install as the Settings button runs it: each run waits until the test lets
// it end with its scripted outcome.
class FakeInstaller final : public platform::ServiceInstaller {
 public:
  struct Shared {
    std::promise<Expected<void, std::string>> outcome;
    std::promise<void> started;
  };
  explicit FakeInstaller(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Expected<void, std::string> install(std::chrono::milliseconds limit) override {
    EXPECT_GE(limit, std::chrono::minutes(1));  // the user may take a while at the prompt
    shared_->started.set_value();
    return shared_->outcome.get_future().get();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Counts 300 bytes down and 100 up on the "socks" inbound; records the port it was made for.
class FakeReader final : public engine_stats::EngineStatsReader {
 public:
  Expected<std::vector<engine_stats::StatCounter>, std::string> query(std::string_view) override {
    return std::vector<engine_stats::StatCounter>{{"inbound>>>socks>>>traffic>>>downlink", 300},
                                                  {"inbound>>>socks>>>traffic>>>uplink", 100}};
  }
};

class FullSystemHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = fake_->services(app_, data_);
    services.full_system = std::make_unique<FakeHelper>(helper_);
    // An adapter program as on Windows, for the service's cases; the Linux helper's engine
    // needs none.
    services.components = {"xray", "tun2socks", std::nullopt};
    services.service_installer = std::make_unique<FakeInstaller>(installer_);
    fs::create_directories(app_ / "resources");
    test::write_file(app_ / "resources" / std::string(services.components.engine), "");
    fake_->script_firewall_rights(false);
    TunnelTimings timings;
    timings.engine_start_wait = 0ms;
    timings.helper_interval = 10ms;
    ::testing::internal::CaptureStderr();
    core_ =
        test::make_core(std::make_shared<platform::PlatformServices>(std::move(services)), timings);
    ::testing::internal::GetCapturedStderr();
    TunnelManager& manager = *test::manager_of(*core_);
    manager.latency_probe = test::loopback_only_probe();
    manager.engine_stats_reader = EngineStatsReaderFactory(
        [this](std::uint16_t port,
               std::chrono::milliseconds) -> std::unique_ptr<engine_stats::EngineStatsReader> {
          reader_port_ = port;
          return std::make_unique<FakeReader>();
        });
    fake_->take_calls();
  }

  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                     std::string* progress = nullptr) {
    ::testing::internal::CaptureStderr();
    CommandAnswer answer = core_->call(name, std::move(args));
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (progress) *progress = lines;
    return answer;
  }
  CommandAnswer connect(std::string* progress = nullptr) {
    return call("vpn_connect", {{"configJson", kConfig}, {"systemProxy", false}}, progress);
  }
  nlohmann::json state() { return core_->call("vpn_get_state").value; }
  Lines helper_calls() {
    std::lock_guard lock(helper_->mutex);
    return std::exchange(helper_->calls, {});
  }
  // The helper as the Windows service: the engine is the core's.
  void around_engine(std::optional<std::string> absent = std::nullopt) {
    std::lock_guard lock(helper_->mutex);
    helper_->runs_engine = false;
    helper_->absent = std::move(absent);
  }
  bool engine_started() {
    const auto calls = fake_->take_calls();
    return std::any_of(calls.begin(), calls.end(),
                       [](const std::string& line) { return line.rfind("start ", 0) == 0; });
  }

  test::TempDir root_;
  fs::path app_ = root_.path() / "app";
  fs::path data_ = root_.path() / "data";
  std::shared_ptr<test::FakeSystem> fake_ = std::make_shared<test::FakeSystem>();
  std::shared_ptr<FakeHelper::Shared> helper_ = std::make_shared<FakeHelper::Shared>();
  std::shared_ptr<FakeInstaller::Shared> installer_ = std::make_shared<FakeInstaller::Shared>();
  std::uint16_t reader_port_ = 0;
  std::unique_ptr<CoreService> core_;
};

TEST_F(FullSystemHelper, ConnectLeavesTheEngineToTheHelperAndCountsItsTraffic) {
  std::string progress;
  ASSERT_TRUE(connect(&progress).ok) << progress;
  EXPECT_EQ(helper_calls(), Lines{"connect kill_switch=off"});
  EXPECT_FALSE(engine_started());
  EXPECT_TRUE(fake_->running().empty());
  EXPECT_NE(progress.find("[VPN] Full system VPN set up by the helper"), std::string::npos)
      << progress;
  // The helper gets the configuration as the core's guard leaves it.
  EXPECT_EQ(helper_->config.find("0.0.0.0"), std::string::npos) << helper_->config;
  EXPECT_NE(helper_->config.find("127.0.0.1"), std::string::npos) << helper_->config;
  EXPECT_EQ(state(), (nlohmann::json{{"status", "connected"},
                                     {"mode", "full_system"},
                                     {"kill_switch_blocking", false},
                                     {"last_error", nullptr}}));
  // The statistics are the helper's engine's counters, read on the API it named; the
  // adapter's counters are never asked.
  const auto stats = call("vpn_get_stats").value;
  EXPECT_EQ(reader_port_, kStatsPort);
  EXPECT_EQ(stats["download_total"], 300);
  EXPECT_EQ(stats["upload_total"], 100);
  EXPECT_EQ(fake_->take_calls(), Lines{});
  // The kill switch follows at once, and needs no rights of the core's own.
  const auto on = call("kill_switch_set", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(on.value["rightsNote"], "");
  EXPECT_EQ(helper_calls(), Lines{"kill_switch on"});

  std::string progress_down;
  ASSERT_TRUE(call("vpn_disconnect", nlohmann::json::object(), &progress_down).ok);
  EXPECT_EQ(helper_calls(), Lines{"disconnect"});
  // No route or tool of the core's own is touched.
  EXPECT_EQ(fake_->take_calls(), Lines{});
  EXPECT_EQ(progress_down, "[VPN] Full system VPN taken down by the helper\n");
  EXPECT_EQ(state()["status"], "disconnected");
  EXPECT_EQ(state()["mode"], nullptr);
}

TEST_F(FullSystemHelper, HelperThatRefusesOrIsNotThereLeavesProxyModeWithItsReason) {
  for (const char* refusal :
       {"Not allowed: only root and members of the helper's group may use it",
        "no helper answers at /run/tavrisol/helper.sock: No such file or directory (os error 2)"}) {
    SCOPED_TRACE(refusal);
    helper_->refusal = refusal;
    std::string progress;
    ASSERT_TRUE(connect(&progress).ok) << progress;
    const std::string why = std::string("Full system VPN unavailable (") + refusal + ")";
    EXPECT_NE(progress.find("[VPN] " + why + " — falling back to proxy mode"), std::string::npos)
        << progress;
    EXPECT_EQ(state(), (nlohmann::json{{"status", "connected"},
                                       {"mode", "proxy"},
                                       {"kill_switch_blocking", false},
                                       {"last_error", why}}));
    EXPECT_TRUE(engine_started());
    ASSERT_TRUE(call("vpn_disconnect").ok);
    // Nothing of ours was there to take down.
    EXPECT_EQ(helper_calls(), Lines{"connect kill_switch=off"});
  }
}

TEST_F(FullSystemHelper, DropSeenByTheWatchAndTheBlockTheHelperHolds) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "kill switch on" : "kill switch off");
    helper_->refusal.reset();
    ASSERT_TRUE(call("vpn_connect",
                     {{"configJson", kConfig}, {"systemProxy", false}, {"killSwitch", blocking}})
                    .ok);
    helper_calls();
    {
      std::lock_guard lock(helper_->mutex);
      helper_->now =
          State{State::Status::error, blocking, "XRay exited with code: Some(1)", true, 0, {}};
    }
    ASSERT_TRUE(test::wait_until([&] { return state()["status"] == "error"; }, 10s));
    EXPECT_EQ(state(), (nlohmann::json{{"status", "error"},
                                       {"mode", nullptr},
                                       {"kill_switch_blocking", blocking},
                                       {"last_error", "XRay exited with code: Some(1)"}}));
    EXPECT_EQ(call("vpn_get_stats").value["download_total"], 0);
    if (blocking) {
      // Only full-system mode may take over from the block; proxy mode would lower it.
      helper_->refusal = "XRay did not open its inbounds within 2 seconds";
      const auto again = call("vpn_connect", {{"configJson", kConfig}, {"systemProxy", false}});
      EXPECT_FALSE(again.ok);
      EXPECT_EQ(again.error,
                "Full system VPN could not be brought up; the kill switch keeps traffic blocked "
                "until you disconnect");
      EXPECT_FALSE(engine_started());
      EXPECT_TRUE(state()["kill_switch_blocking"]);
      helper_->refusal.reset();
      helper_calls();
    }
    // The user's disconnect ends what the helper holds of ours.
    ASSERT_TRUE(call("vpn_disconnect").ok);
    EXPECT_EQ(helper_calls(), Lines{"disconnect"});
    EXPECT_EQ(state()["kill_switch_blocking"], false);
    ASSERT_TRUE(call("kill_switch_set", {{"enabled", false}}).ok);
    helper_calls();
  }
}

TEST_F(FullSystemHelper, DisconnectEndsATunnelOfOursAnEarlierRunLeftAtTheHelper) {
  for (const bool ours : {false, true}) {
    SCOPED_TRACE(ours ? "ours" : "another user's");
    {
      std::lock_guard lock(helper_->mutex);
      helper_->now = State{State::Status::connected, false, std::nullopt, ours, kStatsPort, {}};
    }
    ASSERT_TRUE(call("vpn_disconnect").ok);
    EXPECT_EQ(helper_calls(), ours ? Lines{"disconnect"} : Lines{});
  }
}

TEST_F(FullSystemHelper, HelperThatStopsAnsweringIsADrop) {
  ASSERT_TRUE(connect().ok);
  helper_->refusal = "the helper at /run/tavrisol/helper.sock did not answer in time";
  ASSERT_TRUE(test::wait_until([&] { return state()["status"] == "error"; }, 10s));
  EXPECT_EQ(state()["last_error"],
            "the helper stopped answering (the helper at /run/tavrisol/helper.sock did not answer "
            "in time)");
}

// Windows: the core starts its engine, then the service is asked to connect with the
// engine's configuration; the statistics stay the core's engine's and the filters the
// service's. The engine's end is a drop that, under the kill switch, leaves the service's
// tunnel (its block) in place until the user disconnects.
TEST_F(FullSystemHelper, ServiceAroundTheCoresEngine) {
  around_engine();
  std::string progress;
  ASSERT_TRUE(call("vpn_connect",
                   {{"configJson", kConfig}, {"systemProxy", false}, {"killSwitch", true}},
                   &progress)
                  .ok)
      << progress;
  EXPECT_EQ(helper_calls(), Lines{"connect kill_switch=on"});
  const auto calls = fake_->take_calls();
  const auto starts = std::count_if(calls.begin(), calls.end(), [](const std::string& line) {
    return line.rfind("start ", 0) == 0;
  });
  EXPECT_EQ(starts, 1) << testing::PrintToString(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "firewall apply"), 0);
  EXPECT_EQ(fake_->running().size(), 1u);
  EXPECT_NE(progress.find("[VPN] Full system VPN set up by the helper"), std::string::npos);
  EXPECT_NE(helper_->config.find("127.0.0.1"), std::string::npos) << helper_->config;
  EXPECT_EQ(state()["mode"], "full_system");
  // The statistics are read from the core's engine's API, not from the adapter.
  ASSERT_TRUE(call("vpn_get_stats").ok);
  EXPECT_NE(reader_port_, kStatsPort);
  EXPECT_NE(reader_port_, 0);
  EXPECT_EQ(fake_->take_calls(), Lines{});
  EXPECT_EQ(call("kill_switch_get").value["rightsNote"], "");

  ASSERT_TRUE(fake_->end_child("xray", platform::ExitStatus{1, 0}));
  ASSERT_TRUE(test::wait_until([&] { return state()["status"] == "error"; }, 10s));
  EXPECT_EQ(state()["kill_switch_blocking"], true);
  EXPECT_EQ(helper_calls(), Lines{});  // the service's tunnel stays: nothing leaves
  ASSERT_TRUE(call("vpn_disconnect").ok);
  EXPECT_EQ(helper_calls(), Lines{"disconnect"});
  EXPECT_EQ(state()["kill_switch_blocking"], false);
}

// No service: it is offered for install, an ordinary user's connect stays in proxy mode with
// the reason and never asks the helper; one run as administrator takes the core's own
// adapter path, as before (here: no tun2socks to start).
TEST_F(FullSystemHelper, NoServiceGivesProxyModeOrTheCoresOwnAdapterWithTheRights) {
  // The Linux helper is no service to offer; the Windows one is, until it answers.
  const auto offer = [&] {
    return nlohmann::json::parse(call("full_system_service_get").value.dump());
  };
  EXPECT_EQ(offer(),
            (nlohmann::json{{"service", false}, {"available", false}, {"reason", nullptr}}));
  const std::string missing = "The helper service is not installed";
  around_engine(missing);
  EXPECT_EQ(offer(),
            (nlohmann::json{{"service", true}, {"available", false}, {"reason", missing}}));
  fake_->script_rights(unexpected(std::string("not running as administrator")));
  std::string progress;
  ASSERT_TRUE(connect(&progress).ok) << progress;
  const std::string why = "Full system VPN unavailable (" + missing + ")";
  EXPECT_NE(progress.find("[VPN] " + why + " — falling back to proxy mode"), std::string::npos)
      << progress;
  EXPECT_EQ(state()["mode"], "proxy");
  EXPECT_EQ(state()["last_error"], why);
  EXPECT_EQ(fake_->running().size(), 1u);  // the engine alone
  ASSERT_TRUE(call("vpn_disconnect").ok);
  EXPECT_EQ(helper_calls(), Lines{});

  around_engine();
  EXPECT_EQ(offer(), (nlohmann::json{{"service", true}, {"available", true}, {"reason", nullptr}}));
  around_engine(missing);
  fake_->script_rights({});
  fake_->take_calls();
  ASSERT_TRUE(connect(&progress).ok) << progress;
  EXPECT_EQ(helper_calls(), Lines{});
  EXPECT_NE(progress.find("[VPN] tun2socks not found"), std::string::npos) << progress;
  EXPECT_EQ(state()["last_error"], "tun2socks not found");
  ASSERT_TRUE(call("vpn_disconnect").ok);
}

// The Settings button's install: while its administrator prompt is open the other commands
// answer and a second press is refused; its end answers the service's new state, and a
// refusal its text (the prompt declined, the setup failed).
TEST_F(FullSystemHelper, ServiceInstallWaitsForTheSetupWithoutHoldingUpOtherCommands) {
  around_engine("The helper service is not installed");
  for (const bool succeeds : {false, true}) {
    SCOPED_TRACE(succeeds);
    *installer_ = FakeInstaller::Shared{};
    auto started = installer_->started.get_future();
    // The core's own calls: the fixture's call() captures stderr, which only one may do.
    const auto install = [&] {
      return core_->call("full_system_service_install", nlohmann::json::object());
    };
    auto installing = std::async(std::launch::async, install);
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(core_->call("kill_switch_get", nlohmann::json::object()).ok);
    EXPECT_EQ(state()["status"], "disconnected");
    const auto second = install();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "The service is already being installed");
    const std::string declined =
        "Administrator rights were not given: full-system protection was not installed";
    const auto asks = [&] {
      std::lock_guard lock(helper_->mutex);
      return helper_->absent_asks;
    };
    const int asked_before = asks();
    installer_->outcome.set_value(succeeds ? Expected<void, std::string>{} : unexpected(declined));
    if (succeeds) {
      // The service manager's start has returned; the service answers a moment later, and
      // the command waits for it.
      ASSERT_TRUE(test::wait_until([&] { return asks() > asked_before; }, 10s));
      EXPECT_EQ(installing.wait_for(0s), std::future_status::timeout);
      std::lock_guard lock(helper_->mutex);
      helper_->absent.reset();
    }
    ASSERT_EQ(installing.wait_for(10s), std::future_status::ready);
    const auto answer = installing.get();
    if (succeeds) {
      ASSERT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(nlohmann::json::parse(answer.value.dump()),
                (nlohmann::json{{"service", true}, {"available", true}, {"reason", nullptr}}));
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error, declined);
    }
  }
}

// Linux's helper comes with its package: there is nothing for the button to install.
TEST(FullSystemServiceInstall, LinuxHasNoServiceToInstall) {
#if defined(_WIN32)
  GTEST_SKIP() << "the Windows install has its own test";
#endif
  test::TempDir root;
  auto core = test::make_core(test::system_platform(root.path() / "app", root.path() / "data"));
  const auto answer = core->call("full_system_service_install", nlohmann::json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Full-system protection needs no service to be installed on this system");
}

}  // namespace
}  // namespace tavrisol
