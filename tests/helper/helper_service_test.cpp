// The helper's verbs on a fake machine: the request forms, who may call, the owner of a
// tunnel, the engine's end with and without the kill switch, the journal and the repair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/helper_service.hpp"
#include "helper/tproxy_plan.hpp"
#include "tools/cmd_request.hpp"

namespace tavrisol::helper {
namespace {

using nlohmann::json;

// The group passed to HelperService. The callers below differ in how they relate to it: by
// supplementary group, by primary group, or not at all.
constexpr std::uint32_t kGroup = 900;
constexpr std::uint32_t kEngineUid = 901;
// Belongs to no group that matters here, so it passes the caller check by uid 0 alone.
const Caller kRoot{0, 0, {}};
const Caller kAlice{1000, 1000, {27, kGroup}};  // a supplementary member
const Caller kBob{1001, kGroup, {}};            // a primary member
// Shares group 27 with kAlice but not kGroup, so sharing some other group with an allowed caller
// is shown not to be enough.
const Caller kMallory{1002, 1002, {27}};

// The smallest config the connect tests need: one local inbound on port 10808 and one outbound
// whose server is a literal address. The fake resolve() hands that address back unchanged, so it
// can be looked for in the rules.
const std::string kConfig = R"({"inbounds":[{"port":10808,"protocol":"socks"}],
  "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.18.0.1","port":443,
  "users":[{"id":"x","encryption":"none"}]}]}}]})";

// Stands in for the machine. It carries nothing out but appends a word to events for each call
// that would change the system, so a test can compare the order of steps as a plain list.
// free_port, resolve and engine_uid leave no trace there.
class FakeSystem final : public HelperSystem {
 public:
  std::vector<std::string> events;
  std::string engine_config;
  std::vector<std::uint16_t> engine_ports;
  // When set, start_engine still records "start" and keeps the config and ports, then returns this
  // text as its error.
  std::optional<std::string> engine_fails;
  std::vector<Journal> journals;

  // Counts up from 12345, so the order in which the service asks for ports is visible: the first
  // request gets 12345 (the redirect inbounds), the second 12346 (the statistics API).
  std::uint16_t next_port = 12345;
  Expected<std::uint16_t, std::string> free_port() override { return next_port++; }
  std::vector<std::string> resolve(const std::string& host) override { return {host}; }
  // The identity returned is fixed at pid 4242 and start time 77, with an empty "runs" since
  // nothing replaced the program. The journal checks further down rely on that pid.
  Expected<Journal::Engine, std::string> start_engine(
      const std::string& config, const std::vector<std::uint16_t>& ports) override {
    events.push_back("start");
    engine_config = config;
    engine_ports = ports;
    if (engine_fails) return unexpected(*engine_fails);
    return Journal::Engine{4242, 77, "/usr/local/bin/xray", {}};
  }
  void stop_engine() override { events.push_back("stop"); }
  // The check sits in the fake so that every test that applies rules makes it. Without the bypass
  // for the engine's own uid, the engine's outgoing traffic would be caught by the rules and led
  // back into the engine.
  Expected<void, std::string> apply_rules(const std::string& script) override {
    events.push_back("apply");
    EXPECT_NE(script.find("meta skuid 901 return"), std::string::npos);
    return {};
  }
  Expected<void, std::string> remove_rules() override {
    events.push_back("remove");
    return {};
  }
  // A write of an empty journal is recorded under its own word, which lets tests tell "nothing
  // left to repair" from an ordinary record. The journal itself is kept in both cases.
  Expected<void, std::string> write_journal(const Journal& journal) override {
    events.push_back(journal.empty() ? "journal-cleared" : "journal");
    journals.push_back(journal);
    return {};
  }
  // Has to agree with the uid 901 spelled out in apply_rules.
  std::uint32_t engine_uid() const override { return kEngineUid; }
};

// Dereferences the result without a check, so the parser must return a value for each line given.
// That includes the malformed lines of the protocol test, whose error texts are read from the
// answer of handle().
cmd::CmdRequest request(const std::string& line) { return *cmd::parse_request_line(line); }

json connect_line(const std::string& config, bool kill_switch) {
  return {{"id", 1},
          {"cmd", "connect"},
          {"args", {{"config_json", config}, {"kill_switch", kill_switch}}}};
}

// The system is declared before the service because the service is built on it: members are
// constructed in this order and destroyed in reverse.
struct Helper {
  FakeSystem system;
  HelperService service{system, kGroup};

  // Goes through text and the real parser, so a request built as JSON takes the same path as a raw
  // line. Callers with a literal wrap it in std::string, since a bare const char* would convert
  // equally well to either overload.
  CommandAnswer call(const Caller& caller, const json& line) {
    return service.handle(caller, request(line.dump()));
  }
  CommandAnswer call(const Caller& caller, const std::string& line) {
    return service.handle(caller, request(line));
  }
};

TEST(HelperCallers, RootAndTheGroupsMembersOnly) {
  EXPECT_TRUE(caller_allowed(kRoot, kGroup));
  EXPECT_TRUE(caller_allowed(kAlice, kGroup));
  EXPECT_TRUE(caller_allowed(kBob, kGroup));
  EXPECT_FALSE(caller_allowed(kMallory, kGroup));

  Helper helper;
  // The unknown command is in the list on purpose: an outsider gets the same refusal for it, not
  // "Unknown command", so the caller is checked before the command name is looked at.
  for (const char* line : {R"({"id":1,"cmd":"hello"})", R"({"id":1,"cmd":"state"})",
                           R"({"id":1,"cmd":"disconnect"})", R"({"id":1,"cmd":"nope"})"}) {
    const auto answer = helper.call(kMallory, std::string(line));
    EXPECT_FALSE(answer.ok) << line;
    EXPECT_EQ(answer.error, kNotAllowedText) << line;
  }
  // A refusal must come before the machine is touched, even for "disconnect", which would
  // otherwise stop things.
  EXPECT_TRUE(helper.system.events.empty());
  EXPECT_TRUE(helper.call(kAlice, std::string(R"({"id":1,"cmd":"hello"})")).ok);
}

TEST(HelperProtocol, RequestFormsAndTheirErrors) {
  struct Case {
    std::string line;
    std::string error;  // empty: succeeds
  };
  // The bracket case is 200 levels deep but only 400 characters long, so it is the limit of 128
  // levels that refuses it and not the size limit. All cases run as root, so no permission error
  // can hide the one expected.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"hello"})", ""},
      {R"({"id":1,"cmd":"state","args":{}})", ""},
      {R"({"id":1,"cmd":"hello","args":{"path":"/bin/sh"}})", "hello: unknown argument \"path\""},
      {R"({"id":1,"cmd":"run","args":{}})", "Unknown command: no command named \"run\" exists"},
      {R"({"id":1,"cmd":"state","args":[]})", "malformed request: \"args\" must be an object"},
      {R"({"id":1})", "malformed request: \"cmd\" must be a string"},
      {std::string(200, '[') + std::string(200, ']'),
       "malformed request: nested deeper than 128 levels or longer than 4 MiB"},
      {R"({"id":1,"cmd":"connect","args":{}})",
       "connect: argument \"config_json\" must be a string"},
      {R"({"id":1,"cmd":"connect","args":{"config_json":{}}})",
       "connect: argument \"config_json\" must be a string"},
      {R"({"id":1,"cmd":"connect","args":{"config_json":"{}","kill_switch":1}})",
       "connect: argument \"kill_switch\" must be a boolean"},
      {R"({"id":1,"cmd":"connect","args":{"config_json":"{}","program":"/tmp/x"}})",
       "connect: unknown argument \"program\""},
      {R"({"id":1,"cmd":"connect","args":{"config_json":"[1]"}})",
       "Invalid config: the configuration must be a JSON object"},
      {R"({"id":1,"cmd":"connect","args":{"config_json":"{\"reverse\":{}}"}})",
       "Invalid config: \"reverse\" (bridges and portals) is not allowed"},
      {R"({"id":1,"cmd":"kill_switch","args":{}})", "kill_switch: missing argument \"enabled\""},
      {R"({"id":1,"cmd":"kill_switch","args":{"enabled":"yes"}})",
       "kill_switch: argument \"enabled\" must be a boolean"},
  };
  // Each case gets a new helper, so a state or an event left by one request cannot affect the
  // next.
  for (const auto& c : cases) {
    Helper helper;
    const auto answer = helper.call(kRoot, c.line);
    EXPECT_EQ(answer.ok, c.error.empty()) << c.line << ": " << answer.error;
    EXPECT_EQ(answer.error, c.error) << c.line;
    // A rejected request must leave no event at all, not even the "stop" with which a connect
    // begins. Arguments and config are therefore checked before the first step on the machine.
    if (!c.error.empty()) {
      EXPECT_EQ(helper.system.events, std::vector<std::string>{}) << c.line;
    }
  }
}

// Follows one successful connect through everything it leaves behind: the config handed to the
// engine, the ports, the answer to the caller, the order of steps and the journal.
TEST(HelperConnect, GuardedConfigWithOurInboundThenJournalThenRules) {
  Helper helper;
  const std::string config = R"({"inbounds":[{"listen":"0.0.0.0","port":10808,"protocol":"socks"}],
    "log":{"access":"/etc/passwd"},"outbounds":[{"protocol":"vless","settings":{"vnext":[
    {"address":"198.18.0.1","port":443,"users":[{"id":"x","encryption":"none"}]}]}}]})";
  const auto answer = helper.call(kAlice, connect_line(config, false));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["status"], "connected");
  EXPECT_EQ(answer.value["owner"], kAlice.uid);

  // The engine never sees the listener on every interface or the log path.
  const json given = json::parse(helper.system.engine_config);
  EXPECT_EQ(given["inbounds"][0]["listen"], "127.0.0.1");
  EXPECT_FALSE(given["log"].contains("access"));
  // The helper appends its inbounds after the caller's, which keeps index 0. Index 1 is the IPv4
  // redirect, 2 the IPv6 one and 3 the statistics API.
  const auto& ours = given["inbounds"][1];
  EXPECT_EQ(ours["protocol"], "dokodemo-door");
  EXPECT_EQ(ours["listen"], "127.0.0.1");
  EXPECT_EQ(ours["port"], 12345);
  EXPECT_EQ(ours["settings"]["followRedirect"], true);
  EXPECT_EQ(ours["streamSettings"]["sockopt"]["tproxy"], "tproxy");
  EXPECT_EQ(given["inbounds"][2]["listen"], "::1");
  // The statistics API after them, counting every inbound but its own.
  EXPECT_EQ(given["inbounds"][3]["port"], 12346);
  EXPECT_EQ(given["inbounds"][3]["listen"], "127.0.0.1");
  // Three ports for four inbounds, because the IPv4 and IPv6 redirect inbounds listen on the same
  // number, 12345, at their own loopback address.
  EXPECT_EQ(helper.system.engine_ports, (std::vector<std::uint16_t>{10808, 12345, 12346}));
  EXPECT_EQ(answer.value["stats_api"]["address"], "127.0.0.1:12346");
  // The caller's inbound and the two redirect inbounds; the API's own is left out.
  EXPECT_EQ(answer.value["stats_api"]["counted_tags"].size(), 3u);
  // The submitted config has two things to alter, the listener on every interface and the access
  // log, and the caller is told of both.
  EXPECT_EQ(answer.value["config_changes"].size(), 2u) << answer.value.dump();

  // Written down before the rules go in, with what a repair needs.
  EXPECT_EQ(helper.system.events, (std::vector<std::string>{"stop", "start", "journal", "apply"}));
  const auto& journal = helper.system.journals.back();
  ASSERT_TRUE(journal.engine);
  EXPECT_EQ(journal.engine->pid, 4242);
  // Already true in a journal written before "apply". If the helper dies between the two steps,
  // the record still says that rules may be there to remove.
  EXPECT_TRUE(journal.rules);
  EXPECT_NE(journal.nft_script.find("198.18.0.1/32"), std::string::npos);
  // The script spans lines and holds characters JSON must escape, so a round trip has to give back
  // exactly the same text for a repair to apply it.
  EXPECT_EQ(parse_journal(journal_json(journal).dump())->nft_script, journal.nft_script);
}

// The engine's error text reaches the caller unchanged, the state turns to "error" without an
// owner, and the last step is clearing the journal, so that a later repair finds nothing to do.
TEST(HelperConnect, EngineThatDoesNotStartLeavesNothing) {
  Helper helper;
  helper.system.engine_fails = "XRay exited with code: Some(23)";
  const auto answer = helper.call(kAlice, connect_line(kConfig, false));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "XRay exited with code: Some(23)");
  EXPECT_EQ(helper.service.state()["status"], "error");
  EXPECT_EQ(helper.service.state()["owner"], nullptr);
  EXPECT_EQ(helper.system.events.back(), "journal-cleared");
}

// Bob is in the group and so passes the caller check; what stops him here is that the tunnel
// belongs to Alice. Even a second connect counts as a change, since it would replace her tunnel.
TEST(HelperOwner, OnlyTheOwnerOrRootChangesATunnel) {
  Helper helper;
  ASSERT_TRUE(helper.call(kAlice, connect_line(kConfig, false)).ok);
  for (const json& line :
       {connect_line(kConfig, false), json{{"id", 2}, {"cmd", "disconnect"}},
        json{{"id", 3}, {"cmd", "kill_switch"}, {"args", {{"enabled", true}}}}}) {
    const auto answer = helper.call(kBob, line);
    EXPECT_EQ(answer.error, kNotOwnerText) << line;
  }
  // Reading the state changes nothing and is open to the whole group.
  EXPECT_TRUE(helper.call(kBob, std::string(R"({"id":1,"cmd":"state"})")).ok);
  EXPECT_EQ(helper.service.status(), HelperStatus::connected);
  // Root is not the owner either, but may end the tunnel of anyone.
  const auto answer = helper.call(kRoot, json{{"id", 4}, {"cmd", "disconnect"}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["status"], "disconnected");
  EXPECT_EQ(helper.system.events.back(), "journal-cleared");
  // Free again: anyone in the group may connect.
  EXPECT_TRUE(helper.call(kBob, connect_line(kConfig, false)).ok);
}

TEST(HelperEngineEnd, KillSwitchDecidesWhetherTheRulesStay) {
  for (const bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    Helper helper;
    ASSERT_TRUE(helper.call(kAlice, connect_line(kConfig, kill_switch)).ok);
    // Drops the events of the connect, so the search below sees only what the engine's end caused.
    helper.system.events.clear();
    // The fake never reports an end by itself, so the test plays that part.
    helper.service.engine_ended("XRay exited with code: None (killed by signal 9)");
    const auto state = helper.service.state();
    EXPECT_EQ(state["status"], "error");
    EXPECT_EQ(state["last_error"], "XRay exited with code: None (killed by signal 9)");
    EXPECT_EQ(state["kill_switch_blocking"], kill_switch);
    const bool removed = std::find(helper.system.events.begin(), helper.system.events.end(),
                                   "remove") != helper.system.events.end();
    EXPECT_EQ(removed, !kill_switch);
    // With the kill switch off the rules are gone, and there is no block left to lift.
    if (!kill_switch) continue;
    // The block is its owner's: another member cannot lift it, the owner can.
    const json lift = {{"id", 5}, {"cmd", "kill_switch"}, {"args", {{"enabled", false}}}};
    EXPECT_EQ(helper.call(kBob, lift).error, kNotOwnerText);
    const auto lifted = helper.call(kAlice, lift);
    ASSERT_TRUE(lifted.ok) << lifted.error;
    EXPECT_EQ(lifted.value["kill_switch_blocking"], false);
    EXPECT_EQ(helper.system.events.back(), "journal-cleared");
  }
}

// Repairs the same leftover journal four ways, with the kill switch off and on, each as a restart
// of the helper and of the machine. Only the kill switch changes the steps; the reboot changes
// only the wording of the error.
TEST(HelperRepair, BlockStaysOtherwiseEverythingGoes) {
  Journal left;
  left.engine = Journal::Engine{4242, 77, "/opt/engine/xray", "/usr/bin/v2ray"};
  left.rules = true;
  left.owner = kAlice.uid;
  left.nft_script = tproxy_nft_script({12345, kEngineUid, {"198.18.0.1"}});
  // After a restart of the machine the same: the block (which went with the boot) is put
  // back until its owner lifts it, and says why.
  for (const bool rebooted : {false, true}) {
    for (const bool kill_switch : {false, true}) {
      SCOPED_TRACE(std::string(kill_switch ? "kill switch on" : "kill switch off") +
                   (rebooted ? ", after a reboot" : ""));
      left.kill_switch = kill_switch;
      Helper helper;
      // The journal passes through its JSON form first, so the repair works on what parsing gives
      // back and not on the fields set above.
      helper.service.repair(*parse_journal(journal_json(left).dump()), rebooted);
      const auto state = helper.service.state();
      if (kill_switch) {
        // The rules are applied from the journal's script, and the journal is written again so the
        // block survives another restart.
        EXPECT_EQ(helper.system.events, (std::vector<std::string>{"apply", "journal"}));
        EXPECT_EQ(state["kill_switch_blocking"], true);
        EXPECT_EQ(state["owner"], kAlice.uid);
        EXPECT_EQ(state["last_error"],
                  std::string(rebooted ? "The machine" : "The helper") +
                      " was restarted while connected; the kill switch blocks traffic");
        EXPECT_EQ(helper.call(kBob, json{{"id", 1}, {"cmd", "disconnect"}}).error, kNotOwnerText);
      } else {
        // The journal is cleared last: if the cleanup is cut short, the record that asks for it is
        // still there.
        EXPECT_EQ(helper.system.events,
                  (std::vector<std::string>{"stop", "remove", "journal-cleared"}));
        EXPECT_EQ(state["status"], "disconnected");
      }
    }
  }
  // Valid JSON that is not a valid journal gives no value, instead of one with defaults filled in.
  EXPECT_FALSE(parse_journal("{\"rules\":1}"));
  const auto engine = parse_journal(journal_json(left).dump())->engine;
  ASSERT_TRUE(engine);
  // Both the started program and the one it turned into are accepted as the engine, in that order.
  EXPECT_EQ(engine_programs(*engine),
            (std::vector<std::filesystem::path>{"/opt/engine/xray", "/usr/bin/v2ray"}));
  // A journal without "runs" (the engine is its program) still reads.
  const auto plain = parse_journal(
      R"({"rules":false,"kill_switch":false,"engine":{"pid":5,"start_time":6,"image":"/x"}})");
  ASSERT_TRUE(plain && plain->engine);
  // An absent "runs" adds no empty path to the list.
  EXPECT_EQ(engine_programs(*plain->engine), std::vector<std::filesystem::path>{"/x"});
}

// The engine's record is the program the helper started; what the system says of the
// process only adds the program a wrapper replaced itself with.
TEST(HelperJournal, EngineRecordIsTheProgramStarted) {
  // Each case pairs what the system reported of the process (seen, empty when it was not found)
  // with the start time and "runs" expected in the record.
  struct Case {
    const char* name;
    std::filesystem::path started;
    std::optional<platform::ProcessIdentity> seen;
    std::uint64_t start_time;
    std::string runs;
  };
  // "runs" is filled only when the system names a program other than the one started. Equal paths,
  // or no readable path, leave it empty; a process not found also leaves the start time at 0.
  const std::vector<Case> cases = {
      {"the engine, its image readable", "/usr/local/bin/xray",
       platform::ProcessIdentity{4242, 77, "/usr/local/bin/xray", "/usr/local/bin/xray"}, 77, ""},
      {"the engine, as the confined unit sees another user's process", "/usr/local/bin/xray",
       platform::ProcessIdentity{4242, 77, "", "/usr/local/bin/xray"}, 77, ""},
      {"nothing but the start time readable", "/usr/bin/xray",
       platform::ProcessIdentity{4242, 77, "", ""}, 77, ""},
      {"a wrapper that replaced itself", "/opt/engine/xray",
       platform::ProcessIdentity{4242, 77, "/usr/bin/v2ray", "/usr/bin/v2ray"}, 77,
       "/usr/bin/v2ray"},
      {"a wrapper, seen by the confined unit", "/opt/engine/xray",
       platform::ProcessIdentity{4242, 77, "", "/usr/bin/v2ray"}, 77, "/usr/bin/v2ray"},
      {"the process not found", "/usr/bin/xray", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    const Journal::Engine record = engine_record(4242, c.started, c.seen);
    EXPECT_EQ(record.pid, 4242) << c.name;
    // Holds for the wrapper cases too: the image stays the path started, and the replacement goes
    // to "runs" alone.
    EXPECT_EQ(record.image, c.started.string()) << c.name;
    EXPECT_EQ(record.start_time, c.start_time) << c.name;
    EXPECT_EQ(record.runs, c.runs) << c.name;
  }
}

// The journal names its boot, so that after a restart of the machine its engine (whose pid
// and start time another process may have now) is taken as gone; an older journal, without
// the field, still reads and is judged by the process as before.
TEST(HelperJournal, BootIdTellsAnEngineOfAnotherBoot) {
  Journal written;
  written.engine = Journal::Engine{4242, 77, "/usr/bin/xray", {}};
  written.rules = true;
  written.boot_id = "6e2c9b0e-1f4a-4d7e-8a41-6f0e5b3c2d19";
  const auto read = parse_journal(journal_json(written).dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->boot_id, written.boot_id);
  const auto older = parse_journal(
      R"({"rules":true,"kill_switch":false,"engine":{"pid":5,"start_time":6,"image":"/x"}})");
  ASSERT_TRUE(older && older->engine);
  // An empty id stands for "not recorded", the value the older-journal case below uses.
  EXPECT_EQ(older->boot_id, "");
  EXPECT_FALSE(parse_journal(R"({"rules":true,"kill_switch":false,"boot_id":7})"));

  struct Case {
    const char* name;
    std::string journal_boot, now;
    bool another;
  };
  // Only two known ids that differ mean another boot. When either side is empty the answer is
  // false, so an unknown id alone never declares the engine gone.
  const std::vector<Case> cases = {
      {"this boot", written.boot_id, written.boot_id, false},
      {"an earlier boot", written.boot_id, "0b7d1e52-93c8-4f60-a2d4-1c5e8f9a7b36", true},
      {"an older journal", "", written.boot_id, false},
      {"this boot unknown", written.boot_id, "", false},
  };
  for (const auto& c : cases) {
    Journal journal = written;
    journal.boot_id = c.journal_boot;
    EXPECT_EQ(from_another_boot(journal, c.now), c.another) << c.name;
  }
}

// Checks the script by its parts, given two literal addresses and one host name.
TEST(TproxyPlan, RuleSetBypassesAndMarks) {
  const auto script =
      tproxy_nft_script({12345, kEngineUid, {"198.18.0.1", "2001:db8::1", "vpn.example"}});
  // The IPv6 server appears written out in full with /128, not in the short form passed in. The
  // udp ports are those of DHCP for both families, which must keep working. Local networks bypass
  // the tunnel except on port 53, so that DNS sent to a router is still caught.
  for (const char* part :
       {"table inet tavrisol_tproxy {", "198.18.0.1/32", "2001:db8:0:0:0:0:0:1/128", "127.0.0.0/8",
        "169.254.0.0/16", "fe80::/10", "meta skuid 901 return",
        "udp dport { 67, 68, 546, 547 } return", "ip daddr @lan_v4 th dport != 53 return",
        "tproxy ip to 127.0.0.1:12345", "tproxy ip6 to [::1]:12345"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  // A name is not an address the rules can match, so it is left out without spoiling the rest.
  EXPECT_EQ(script.find("vpn.example"), std::string::npos);
}

}  // namespace
}  // namespace tavrisol::helper
