// The Windows helper's verbs on a fake machine: who may call, the order of the changes and
// their journal, a failed set-up, the adapter program's end, and the repair at start, with
// and without the kill switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/firewall_plan.hpp"
#include "helper/adapter_service.hpp"
#include "tools/cmd_request.hpp"

namespace tavrisol::helper {
namespace {

using nlohmann::json;

// The service in these tests is built with Alice and Bob as its recorded users. Mallory is left
// out, so she is refused, while kSystem is let in without being recorded.
const PipeCaller kAlice{"S-1-5-21-1-2-3-1001"};
const PipeCaller kBob{"S-1-5-21-1-2-3-1002"};
const PipeCaller kMallory{"S-1-5-21-1-2-3-1003"};
const PipeCaller kSystem{kSystemSid};

const std::string kConfig = R"({"inbounds":[{"port":10808,"protocol":"socks"}],
  "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"vpn.example","port":443,
  "users":[{"id":"x","encryption":"none"}]}]}}]})";

// Notes each call in `events` in the order it came and reports success unless a switch below says
// otherwise. The tests compare that list, so a reordered step fails them even when the end state
// is the same.
class FakeAdapterSystem final : public AdapterSystem {
 public:
  std::vector<std::string> events;
  std::vector<AdapterJournal> journals;
  std::vector<platform::FirewallRules> applied;
  std::optional<std::string> adapter_fails;
  // When false the route commands still succeed but the listing comes back empty, so only the
  // check after them can notice.
  bool routes_appear = true;

  bool lookups_blocked = false;
  // An empty list stands for a failed lookup. Lookups add no event, so a connect that fails here
  // leaves `events` empty.
  std::vector<std::string> resolve_ipv4(const std::string& host) override {
    if (host == "vpn.example" && !lookups_blocked) return {"198.18.0.1"};
    return {};
  }
  Expected<Journal::Engine, std::string> start_adapter() override {
    // Noted before the failure is decided, so a start that fails still shows in the list.
    events.push_back("start");
    if (adapter_fails) return unexpected(*adapter_fails);
    return Journal::Engine{4242, 77, "C:\\Program Files\\Tavrisol\\tun2socks.exe", {}};
  }
  void stop_adapter() override { events.push_back("stop"); }
  std::string default_gateway() override { return "192.168.7.1"; }
  Expected<std::string, std::string> run(const CommandLine& line) override {
    std::string text;
    for (const auto& word : line) text += (text.empty() ? "" : " ") + word;
    // The listing only reads, so it returns before `commands` is filled; commands.front() is
    // therefore the first command that changes something.
    if (line[0] == "powershell") {
      events.push_back("route-listing");
      if (!routes_appear) return std::string();
      // One "prefix gateway" pair per line: the server's own /32 by the LAN gateway, then two /1
      // halves that together cover IPv4. The halves are more specific than a default route and win
      // over it without replacing it, and the /32 keeps the server outside the tunnel.
      return std::string("198.18.0.1/32 192.168.7.1\n0.0.0.0/1 10.0.85.1\n128.0.0.0/1 10.0.85.1\n");
    }
    events.push_back(line[0] + (line[1] == "add" || line[1] == "delete" ? " " + line[1] : ""));
    commands.push_back(text);
    return std::string();
  }
  Expected<void, std::string> apply_firewall(const platform::FirewallRules& rules) override {
    events.push_back("filters");
    applied.push_back(rules);
    return {};
  }
  Expected<void, std::string> remove_firewall() override {
    events.push_back("filters-removed");
    return {};
  }
  Expected<void, std::string> write_journal(const AdapterJournal& journal) override {
    // An empty journal gets its own name, so a test can tell clearing the record from writing one.
    events.push_back(journal.empty() ? "journal-cleared" : "journal");
    journals.push_back(journal);
    return {};
  }
  std::vector<std::string> commands;
};

// The configuration travels as a string inside the arguments, not as nested JSON.
json connect_line(bool kill_switch) {
  return {{"id", 1},
          {"cmd", "connect"},
          {"args", {{"config_json", kConfig}, {"kill_switch", kill_switch}}}};
}

struct Helper {
  // Declared before `service`, which is built on it and calls it; members are constructed in this
  // order and destroyed in reverse.
  FakeAdapterSystem system;
  AdapterService service{system, {kAlice.sid, kBob.sid}};

  CommandAnswer call(const PipeCaller& caller, const json& line) {
    // Goes through text and the request parser, so `line` must be a well-formed request: the
    // parsed result is used without a check.
    return service.handle(caller, *cmd::parse_request_line(line.dump()));
  }
  CommandAnswer call(const PipeCaller& caller, const char* verb, json args = json::object()) {
    return call(caller, json{{"id", 1}, {"cmd", verb}, {"args", std::move(args)}});
  }
  // Judges by size the last filter set put in. A later removal does not change the answer, so ask
  // only while filters should be in place.
  bool blocks_everything() const {
    // The kill switch's set lets the server through; the IPv6-only one has no such filter.
    return !system.applied.empty() &&
           system.applied.back().wfp_filters.size() >
               firewall_rules({LeakGuardMode::ipv6_only, {}}).wfp_filters.size();
  }
};

TEST(AdapterHelperCallers, RecordedUsersAndTheSystemOnlyAndEachTunnelItsOwners) {
  Helper helper;
  for (const char* cmd : {"hello", "state", "disconnect", "nope"}) {
    // Even the unknown verb gets this refusal, so the caller is checked before the verb.
    const auto answer = helper.call(kMallory, cmd);
    EXPECT_EQ(answer.error, kNotRecordedText) << cmd;
  }
  EXPECT_TRUE(helper.system.events.empty());
  const auto hello = helper.call(kAlice, "hello");
  ASSERT_TRUE(hello.ok);
  EXPECT_EQ(hello.value["user"], kAlice.sid);
  EXPECT_EQ(hello.value["verbs"].size(), 5u);
  EXPECT_EQ(helper.call(kAlice, "connect", {{"config_json", kConfig}, {"path", "x"}}).error,
            "connect: unknown argument \"path\"");

  ASSERT_TRUE(helper.call(kAlice, connect_line(false)).ok);
  // Alice owns this tunnel: Bob may read its state but not change it. The system may end it, and
  // after that Bob can connect and become the owner.
  EXPECT_EQ(helper.call(kBob, "disconnect").error, kNotOwnerText);
  EXPECT_EQ(helper.call(kBob, "kill_switch", {{"enabled", false}}).error, kNotOwnerText);
  EXPECT_TRUE(helper.call(kBob, "state").ok);
  EXPECT_TRUE(helper.call(kSystem, "disconnect").ok);
  EXPECT_TRUE(helper.call(kBob, connect_line(false)).ok);
}

TEST(AdapterHelperConnect, EachChangeJournalledBeforeItIsMade) {
  Helper helper;
  const auto answer = helper.call(kAlice, connect_line(false));
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["status"], "connected");
  EXPECT_EQ(answer.value["owner"], kAlice.sid);
  // "stop" and "journal-cleared" tidy up first. The adapter is journalled just after its start,
  // since its pid is known only then; the same entry already announces the routes, before the
  // first "route add". The second "journal" announces the filters, which go in only after the
  // listing has shown the routes.
  const std::vector<std::string> expected = {
      "stop",  "journal-cleared", "start",     "journal",       "route add", "netsh",   "netsh",
      "netsh", "route add",       "route add", "route-listing", "journal",   "filters", "netsh"};
  EXPECT_EQ(helper.system.events, expected);
  EXPECT_EQ(helper.system.commands.front(),
            "route add 198.18.0.1 mask 255.255.255.255 192.168.7.1 metric 5");
  // Entry 0 is the cleared journal of the tidying up, so entry 1 is the one written before the
  // first route.
  const auto& routed = helper.system.journals[1];
  EXPECT_TRUE(routed.routes);
  EXPECT_FALSE(routed.firewall);
  EXPECT_EQ(routed.routed_servers, std::vector<std::string>{"198.18.0.1"});
  ASSERT_TRUE(routed.adapter);
  EXPECT_EQ(routed.adapter->pid, 4242);
  EXPECT_TRUE(helper.system.journals.back().firewall);
  EXPECT_FALSE(helper.blocks_everything());

  // The kill switch while connected changes the filter set at once.
  ASSERT_TRUE(helper.call(kAlice, "kill_switch", {{"enabled", true}}).ok);
  EXPECT_TRUE(helper.blocks_everything());
  EXPECT_TRUE(helper.system.journals.back().kill_switch);

  helper.system.events.clear();
  const auto down = helper.call(kAlice, "disconnect");
  ASSERT_TRUE(down.ok);
  EXPECT_EQ(down.value["status"], "disconnected");
  // The journal is cleared last: a disconnect cut short would still leave a record for repair to
  // work from.
  EXPECT_EQ(helper.system.events,
            (std::vector<std::string>{"stop", "route delete", "route delete", "route delete",
                                      "filters-removed", "journal-cleared"}));
}

TEST(AdapterHelperConnect, FailuresUndoWhatWasDoneAndTheKillSwitchKeepsItsBlock) {
  struct Case {
    const char* name;
    // Also the kill switch setting of the second, failing connect.
    bool kill_switch_before;  // connected with the kill switch, then connect again
    std::optional<std::string> adapter_fails;
    bool routes_appear;
    std::string error;
    bool block_left;
  };
  // With an empty listing the routes case names all three expected routes in its error, not just
  // the first one missing.
  const std::vector<Case> cases = {
      {"adapter", false, "tun2socks not found", true, "tun2socks not found", false},
      {"routes", false, std::nullopt, false,
       "routes missing: 198.18.0.1/32 via 192.168.7.1, 0.0.0.0/1 via 10.0.85.1, 128.0.0.0/1 via "
       "10.0.85.1",
       false},
      {"adapter under the block", true, "tun2socks not found", true, "tun2socks not found", true},
  };
  for (const auto& c : cases) {
    Helper helper;
    if (c.kill_switch_before) {
      ASSERT_TRUE(helper.call(kAlice, connect_line(true)).ok);
    }
    // The events are cleared and the failures switched on only after the first connect, which has
    // to succeed to put the block in place.
    helper.system.events.clear();
    helper.system.adapter_fails = c.adapter_fails;
    helper.system.routes_appear = c.routes_appear;
    const auto answer = helper.call(kAlice, connect_line(c.kill_switch_before));
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.error, c.error) << c.name;
    const auto state = helper.service.state();
    EXPECT_EQ(state["status"], "error") << c.name;
    EXPECT_EQ(state["kill_switch_blocking"], c.block_left) << c.name;
    // The last journal must match what is really left: no adapter and no routes, and filters only
    // where the block stays.
    const auto& last = helper.system.journals.back();
    EXPECT_FALSE(last.adapter) << c.name;
    EXPECT_FALSE(last.routes) << c.name;
    EXPECT_EQ(last.firewall, c.block_left) << c.name;
    const bool removed = std::find(helper.system.events.begin(), helper.system.events.end(),
                                   "filters-removed") != helper.system.events.end();
    // The filters come last, so none were put in; a block in place stays.
    EXPECT_FALSE(removed) << c.name;
    EXPECT_EQ(helper.system.events.back(), last.empty() ? "journal-cleared" : "journal") << c.name;
  }
  Helper unresolved;
  const std::string nameless = R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[
    {"address":"nowhere.example","port":443,"users":[{"id":"x"}]}]}}]})";
  EXPECT_EQ(unresolved.call(kAlice, "connect", {{"config_json", nameless}}).error,
            "Could not resolve the server nowhere.example");
  // Not even the tidying up ran: the lookup comes before any change, so a bad server name costs
  // nothing.
  EXPECT_TRUE(unresolved.system.events.empty());
}

TEST(AdapterHelperEnded, RoutesGoAndTheFiltersStayOnlyUnderTheKillSwitch) {
  for (const bool kill_switch : {false, true}) {
    Helper helper;
    ASSERT_TRUE(helper.call(kAlice, connect_line(kill_switch)).ok);
    helper.system.events.clear();
    // Called directly, as the fake has no process that could exit; the text passed in becomes
    // last_error.
    helper.service.adapter_ended("tun2socks exited with code: 1");
    const auto state = helper.service.state();
    EXPECT_EQ(state["status"], "error");
    EXPECT_EQ(state["last_error"], "tun2socks exited with code: 1");
    EXPECT_EQ(state["kill_switch_blocking"], kill_switch);
    const bool removed = std::find(helper.system.events.begin(), helper.system.events.end(),
                                   "filters-removed") != helper.system.events.end();
    EXPECT_EQ(removed, !kill_switch);
    if (!kill_switch) continue;
    // Connecting again under the block needs no lookup (none would leave the machine).
    helper.system.lookups_blocked = true;
    helper.system.commands.clear();
    ASSERT_TRUE(helper.call(kAlice, connect_line(true)).ok);
    EXPECT_EQ(helper.system.commands.front(),
              "route add 198.18.0.1 mask 255.255.255.255 192.168.7.1 metric 5");
    helper.service.adapter_ended("tun2socks exited with code: 1");
    // Only its owner ends the block.
    EXPECT_EQ(helper.call(kBob, "kill_switch", {{"enabled", false}}).error, kNotOwnerText);
    ASSERT_TRUE(helper.call(kAlice, "kill_switch", {{"enabled", false}}).ok);
    EXPECT_EQ(helper.service.state()["kill_switch_blocking"], false);
    // Lifting the block removes the last thing in place, so the journal ends up empty.
    EXPECT_TRUE(helper.system.journals.back().empty());
  }
}

TEST(AdapterHelperRepair, WhatAJournalLeftIsUndoneOrTheBlockPutBack) {
  struct Case {
    const char* name;
    std::string journal;
    std::vector<std::string> events;
    const char* status;
  };
  // Each repair begins with "stop", even when no adapter was recorded. One routed server makes
  // three deletions, its own route and the two halves. Under the kill switch the filters are put
  // in again instead of removed, with the journal written before them, and the status is "error"
  // because the block stands without a tunnel.
  const std::vector<Case> cases = {
      {"routes and filters",
       R"({"routes":true,"routed_servers":["198.18.0.1"],"firewall":true,"kill_switch":false,
           "owner":"S-1-5-21-1-2-3-1001","adapter":{"pid":9,"start_time":1,"image":"t.exe"}})",
       {"stop", "route delete", "route delete", "route delete", "filters-removed",
        "journal-cleared"},
       "disconnected"},
      {"the kill switch's block",
       R"({"routes":true,"routed_servers":["198.18.0.1"],"firewall":true,"kill_switch":true,
           "owner":"S-1-5-21-1-2-3-1001"})",
       {"stop", "route delete", "route delete", "route delete", "journal", "filters"},
       "error"},
      {"nothing",
       R"({"routes":false,"routed_servers":[],"firewall":false,"kill_switch":false})",
       {"stop", "journal-cleared"},
       "disconnected"},
  };
  for (const auto& c : cases) {
    Helper helper;
    const auto left = parse_adapter_journal(c.journal);
    ASSERT_TRUE(left) << c.name;
    // Writing a journal and reading it back must lose nothing; the two are compared as JSON.
    EXPECT_EQ(adapter_journal_json(*parse_adapter_journal(adapter_journal_json(*left).dump())),
              adapter_journal_json(*left))
        << c.name;
    helper.service.repair(*left);
    EXPECT_EQ(helper.system.events, c.events) << c.name;
    EXPECT_EQ(helper.service.state()["status"], c.status) << c.name;
    if (std::string(c.status) == "error") {
      EXPECT_TRUE(helper.blocks_everything()) << c.name;
      // The owner comes back from the journal too, so after a restart Bob still cannot lift
      // Alice's block.
      EXPECT_EQ(helper.service.state()["owner"], kAlice.sid) << c.name;
      EXPECT_EQ(helper.call(kBob, "kill_switch", {{"enabled", false}}).error, kNotOwnerText);
    }
  }
  // A journal that is not one, or names a route target that is not an address, is refused.
  for (
      const char* bad :
      {"", "[]", R"({"routes":true})",
       R"({"routes":true,"routed_servers":["1.2.3.4 mask 0.0.0.0"],"firewall":false,"kill_switch":false})"}) {
    // Missing members are refused rather than given defaults, though the "nothing" case above
    // shows that owner and adapter may be absent.
    EXPECT_FALSE(parse_adapter_journal(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrisol::helper
