// tavrisol-helper started as the service would start it, inside private network namespaces
// (helper_namespace.hpp): its verbs asked for directly, as root and as other users.
#include "helper_namespace.hpp"

namespace tavrisol::helper {
namespace {

using namespace namespace_test;

TEST_F(HelperNamespaceTest, OnlyRootAndTheGroupGetIn) {
  // The socket itself is the group's: an outsider cannot even connect.
  EXPECT_EQ(ask_as(kOutsider, {{"id", 1}, {"cmd", "hello"}}), "connect: Permission denied");
  // One who gets past the file's mode is still not in the group, as the kernel tells.
  const auto past_mode =
      json::parse(ask_as(kOutsider, {{"id", 1}, {"cmd", "connect"}},
                         {"--inh-caps=+dac_override", "--ambient-caps=+dac_override"}));
  EXPECT_EQ(past_mode["ok"], false);
  EXPECT_EQ(past_mode["error"], kNotAllowedText);
  EXPECT_EQ(state()["status"], "disconnected");
  // A supplementary membership counts.
  const auto member = json::parse(ask_as(kMember, {{"id", 2}, {"cmd", "hello"}}));
  EXPECT_EQ(member["ok"], true) << member.dump();
  EXPECT_EQ(member["value"]["uid"], 4242);
  struct stat info {};
  ASSERT_EQ(::stat(socket_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(info.st_gid, 65534u);
}

TEST_F(HelperNamespaceTest, ConnectSendsTheMachinesTcpThroughTheServer) {
  // Positive control: without the tunnel the web server is reached directly.
  EXPECT_EQ(fetch_and_peer(), (std::pair<std::string, std::string>{"web\n", kMachine}));
  EXPECT_EQ(fetch_and_peer(true),
            (std::pair<std::string, std::string>{"web\n", std::string("udp ") + kMachine}));
  EXPECT_EQ(fetch_and_peer(false, kServer6).second, kMachine6);

  const auto started = Clock::now();
  connect_as_member(false);
  const auto connected = Clock::now();
  const auto [answer, peer] = fetch_and_peer();
  const auto first_request = Clock::now();
  EXPECT_EQ(answer, "web\n");
  EXPECT_NE(peer, "");
  EXPECT_NE(peer, kMachine) << "the request went direct";
  EXPECT_TRUE(table_present());
  // UDP as well, and its answer comes back from the web server's address.
  const auto [udp_answer, udp_peer] = fetch_and_peer(true);
  EXPECT_EQ(udp_answer, "web\n");
  EXPECT_TRUE(udp_peer.rfind("udp ", 0) == 0 && udp_peer != std::string("udp ") + kMachine)
      << udp_peer;
  // IPv6 does not leave outside the tunnel either.
  const auto [v6_answer, v6_peer] = fetch_and_peer(false, kServer6);
  EXPECT_EQ(v6_answer, "web\n");
  EXPECT_TRUE(!v6_peer.empty() && v6_peer != kMachine6) << v6_peer;
  // The LAN is reached directly, apart from DNS, which goes through the tunnel.
  EXPECT_EQ(fetch_and_peer(false, kLan).second, kMachineOnLan);
  const auto dns = fetch_and_peer(true, kLan, 53).second;
  EXPECT_TRUE(dns.rfind("udp ", 0) == 0 && dns != std::string("udp ") + kMachineOnLan) << dns;
  // The engine counts what the machine sent through the tunnel, on the API it was given.
  if (engine_stats::reader_available()) {
    const std::string api = connected_["stats_api"]["address"];
    auto reader = engine_stats::make_reader(
        static_cast<std::uint16_t>(std::stoul(api.substr(api.rfind(':') + 1))), 2s);
    const auto counters = reader->query("inbound>>>tavrisol-tproxy>>>traffic>>>downlink");
    ASSERT_TRUE(counters) << counters.error();
    ASSERT_FALSE(counters->empty());
    EXPECT_GT(counters->front().value, 0);
  }
  // The configuration's listener on every interface was kept on loopback.
  EXPECT_TRUE(listens_on_loopback_only(socks_port_));
  std::cout
      << "connect answered after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(connected - started).count()
      << " ms; first request through the tunnel after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(first_request - started).count()
      << " ms\n";
  // The engine runs as the engine user with CAP_NET_ADMIN only.
  std::ifstream status("/proc/" + std::to_string(engine_pid()) + "/status");
  std::string line, uid, caps;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) uid = line;
    if (line.rfind("CapEff:", 0) == 0) caps = line;
  }
  EXPECT_NE(uid.find("65534"), std::string::npos) << uid;
  EXPECT_EQ(caps, "CapEff:\t0000000000001000");
  // It is told where the data files of geoip: and geosite: rules are.
  std::ifstream environ_file("/proc/" + std::to_string(engine_pid()) + "/environ");
  std::vector<std::string> environment;
  for (std::string entry; std::getline(environ_file, entry, '\0');) environment.push_back(entry);
  EXPECT_NE(std::find(environment.begin(), environment.end(),
                      "XRAY_LOCATION_ASSET=/usr/local/share/xray"),
            environment.end());
  // Its configuration holds the credentials: the engine user's to read, nobody else's.
  struct stat config {};
  ASSERT_EQ(::stat((folder_ / "state/engine/config.json").c_str(), &config), 0);
  EXPECT_EQ(config.st_uid, 65534u);
  EXPECT_EQ(config.st_mode & 0777, 0400u);
  EXPECT_NE(run("setpriv", {"--reuid=4242", "--regid=4242", kMember, "cat",
                            (folder_ / "state/engine/config.json").string()})
                .status.code,
            0);

  const auto down = json::parse(ask_as(kMember, {{"id", 3}, {"cmd", "disconnect"}}));
  EXPECT_EQ(down["ok"], true) << down.dump();
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(fs::exists(folder_ / "state/journal.json"));
  for (const char* family : {"-4", "-6"}) {
    EXPECT_EQ(run("ip", {family, "rule", "show"}).stdout_bytes.find("fwmark"), std::string::npos);
    EXPECT_EQ(run("ip", {family, "route", "show", "table", "100"}).stdout_bytes, "");
  }
  EXPECT_EQ(fetch_and_peer().second, kMachine);
}

// A geoip: rule works in full-system mode: the engine finds its data files, and the
// addresses of "RU" (the web server) leave directly while the rest goes through the server.
TEST_F(HelperNamespaceTest, GeoipRuleSendsItsAddressesDirect) {
  json request = connect_request(false);
  json config = json::parse(request["args"]["config_json"].get<std::string>());
  config["outbounds"].push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  config["routing"] = {
      {"rules", {{{"type", "field"}, {"ip", {"geoip:ru"}}, {"outboundTag", "direct"}}}}};
  request["args"]["config_json"] = config.dump();
  const auto answer = json::parse(ask_as(kMember, request));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(fetch_and_peer(), (std::pair<std::string, std::string>{"web\n", kMachine}));
  const auto [v6_answer, v6_peer] = fetch_and_peer(false, kServer6);
  EXPECT_EQ(v6_answer, "web\n");
  EXPECT_TRUE(!v6_peer.empty() && v6_peer != kMachine6) << v6_peer;
  const auto down = json::parse(ask_as(kMember, {{"id", 3}, {"cmd", "disconnect"}}));
  EXPECT_EQ(down["ok"], true) << down.dump();
}

TEST_F(HelperNamespaceTest, EngineEndWithoutKillSwitchGivesTheDirectPathBack) {
  connect_as_member(false);
  const auto engine = engine_pid();
  ASSERT_GT(engine, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(engine), SIGKILL), 0);
  ASSERT_TRUE(wait_state("status", "error")) << state().dump();
  const auto now = state();
  EXPECT_EQ(now["last_error"], "XRay exited with code: None (killed by signal 9)");
  EXPECT_EQ(now["kill_switch_blocking"], false);
  EXPECT_FALSE(table_present());
  EXPECT_EQ(fetch_and_peer().second, kMachine);
  EXPECT_EQ(ask_socket(socket_path(), R"({"id":1,"cmd":"disconnect"})").find("\"ok\":true"), 8u);
}

TEST_F(HelperNamespaceTest, KillSwitchHoldsTheBlockUntilItsOwnerLiftsIt) {
  connect_as_member(true);
  ASSERT_EQ(::kill(static_cast<pid_t>(engine_pid()), SIGKILL), 0);
  ASSERT_TRUE(wait_state("kill_switch_blocking", true)) << state().dump();
  EXPECT_EQ(state()["status"], "error");
  EXPECT_TRUE(table_present());
  EXPECT_EQ(fetch_and_peer(), (std::pair<std::string, std::string>{"", ""}));
  // Only its owner (or root) lifts it.
  const json lift = {{"id", 4}, {"cmd", "kill_switch"}, {"args", {{"enabled", false}}}};
  const auto other = json::parse(ask_as("--groups=65534", lift, {"--reuid=4343"}));
  EXPECT_EQ(other["error"], kNotOwnerText) << other.dump();
  EXPECT_TRUE(table_present());
  const auto lifted = json::parse(ask_as(kMember, lift));
  EXPECT_EQ(lifted["ok"], true) << lifted.dump();
  EXPECT_FALSE(table_present());
  EXPECT_EQ(fetch_and_peer().second, kMachine);
  EXPECT_EQ(ask_socket(socket_path(), R"({"id":1,"cmd":"disconnect"})").find("\"ok\":true"), 8u);
}

TEST_F(HelperNamespaceTest, HelperKilledWhileConnectedIsRepairedAtItsNextStart) {
  for (const bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    connect_as_member(kill_switch);
    const auto engine = engine_pid();
    ASSERT_GT(engine, 0);
    // The program the helper started, and the one its wrapper replaced itself with.
    const auto record = journalled_engine();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->image, (folder_ / "engine/xray").string());
    EXPECT_EQ(record->runs, (folder_ / "engine/v2ray").string());
    ASSERT_TRUE(helper_->terminate_and_wait());  // SIGKILL: no chance to clean up
    ASSERT_TRUE(running(engine)) << "the engine should outlive it";
    start_helper();
    // No orphan engine; the rules only where the kill switch held them.
    EXPECT_FALSE(running(engine));
    EXPECT_EQ(table_present(), kill_switch);
    const auto now = state();
    EXPECT_EQ(now["kill_switch_blocking"], kill_switch) << now.dump();
    EXPECT_EQ(now["status"], kill_switch ? "error" : "disconnected");
    if (kill_switch) {
      EXPECT_EQ(now["owner"], 4242);
      EXPECT_EQ(fetch_and_peer().second, "");
      const auto down = json::parse(ask_as(kMember, {{"id", 3}, {"cmd", "disconnect"}}));
      EXPECT_EQ(down["ok"], true) << down.dump();
      EXPECT_FALSE(table_present());
    }
    EXPECT_EQ(fetch_and_peer().second, kMachine);
  }
}

// A journal of an earlier boot: the process with its engine's pid and start time is taken
// for another one (the engine went with that boot) and left alone; the rules still go.
TEST_F(HelperNamespaceTest, EngineOfAnEarlierBootIsNotEnded) {
  connect_as_member(false);
  const auto engine = engine_pid();
  ASSERT_GT(engine, 0);
  ASSERT_TRUE(helper_->terminate_and_wait());
  auto journal = journal_file();
  ASSERT_TRUE(journal);
  std::string boot;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
  EXPECT_EQ(journal->boot_id, boot);
  journal->boot_id = "00000000-0000-4000-8000-000000000000";
  std::ofstream(folder_ / "state/journal.json", std::ios::trunc) << journal_json(*journal).dump();
  start_helper();
  const bool left_alone = running(engine);
  ::kill(static_cast<pid_t>(engine), SIGKILL);  // ours to end now, whatever the helper did
  EXPECT_TRUE(left_alone);
  EXPECT_FALSE(table_present());
  EXPECT_EQ(state()["status"], "disconnected");
  const auto deadline = Clock::now() + 5s;
  while (running(engine)) {
    ASSERT_LT(Clock::now(), deadline) << "the engine did not end";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fetch_and_peer().second, kMachine);
}

TEST_F(HelperNamespaceTest, StoppedHelperTakesItsTunnelDown) {
  connect_as_member(false);
  const auto engine = engine_pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(helper_->id()), SIGTERM), 0);
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    auto ended = helper_->try_wait();
    ASSERT_TRUE(ended);
    if (*ended) {
      EXPECT_EQ((*ended)->code, 0);
      break;
    }
    ASSERT_LT(Clock::now(), deadline) << "the helper did not stop";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(running(engine));
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(fs::exists(folder_ / "state/journal.json"));
  EXPECT_EQ(fetch_and_peer().second, kMachine);
  start_helper();
}

}  // namespace
}  // namespace tavrisol::helper

int main(int argc, char** argv) {
  return tavrisol::helper::namespace_test::run_namespace_tests(argc, argv);
}
