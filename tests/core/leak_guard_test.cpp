// What the firewall holds over a connection's life, against a firewall that records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "leak_guard.hpp"

namespace tavrisol {
namespace {

// Drives a LeakGuardSession through connects, drops, switch changes and disconnects, and compares
// the exact list of firewall calls after the steps. The recording firewall boils each rule set
// down to one line of text, and the journal callback in Session writes to the same list, so a
// single comparison shows which rules went in and that the journal was told before them. Tests
// empty the list with take() between steps, so an expectation covers only what happened since the
// last take().
class RecordingFirewall final : public platform::Firewall {
 public:
  bool has_rights() const override { return rights; }
  Expected<void, platform::OsError> apply(const platform::FirewallRules& rules) override {
    bool kill = false;
    std::string servers;
    // The kind of rule set is read from the filter names: one filter named exactly "Tavrisol:
    // block" makes it a kill switch, and anything else is noted as the IPv6 guard.
    for (const auto& f : rules.wfp_filters) {
      if (f.name == "Tavrisol: block") kill = true;
      // Counting the connect_v4 layer alone keeps a server from being listed again for a filter of
      // the same name on another layer.
      if (f.name.rfind("Tavrisol: server ", 0) == 0 && f.layer == platform::WfpLayer::connect_v4) {
        servers += " " + f.name.substr(17);
      }
    }
    // Noted before the failure check, so a refused attempt shows up in the list as well; the
    // failure test needs this to see the second try.
    calls.push_back((kill ? "kill switch" : "IPv6 guard") + servers);
    if (!fail_with.empty()) return unexpected(platform::text_error(fail_with));
    return {};
  }
  Expected<void, platform::OsError> remove() override {
    calls.push_back("remove");
    return {};
  }

  bool rights = true;
  // Empty lets apply() succeed; any other text becomes the error it returns.
  std::string fail_with;
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

struct Session {
  RecordingFirewall firewall;
  // The guard refers to the firewall and the callback holds this, so the firewall must be declared
  // first and a Session must stay where it was built.
  LeakGuardSession guard{firewall, [this] { firewall.calls.push_back("journal"); }};
  Calls take() { return std::exchange(firewall.calls, {}); }
};

TEST(LeakGuard, RulesFollowTheConnectionsLife) {
  struct Case {
    const char* name;
    bool full_system;
    bool kill_switch;
    Calls at_connect, at_drop;
    bool blocking_after_drop;
    Calls at_disconnect;
  };
  const std::vector<Case> cases = {
      {"proxy mode", false, false, {}, {}, false, {}},
      {"proxy mode with the switch", false, true, {}, {}, false, {}},
      {"full system", true, false, {"journal", "IPv6 guard"}, {"remove"}, false, {}},
      {"full system with the switch",
       true,
       true,
       {"journal", "kill switch 198.51.100.7"},
       {},
       true,
       {"remove"}},
  };
  for (const auto& c : cases) {
    Session s;
    EXPECT_EQ(s.guard.set_kill_switch(c.kill_switch), std::nullopt) << c.name;
    EXPECT_EQ(s.take(), Calls{}) << c.name << ": nothing before a connect";
    EXPECT_EQ(s.guard.connected(c.full_system, {"198.51.100.7"}), std::nullopt) << c.name;
    EXPECT_EQ(s.take(), c.at_connect) << c.name;
    EXPECT_FALSE(s.guard.blocking()) << c.name;
    // Proxy mode puts no rules in the firewall, so there the switch shows only in this answer; in
    // full-system mode the answer is no, whatever the switch says.
    EXPECT_EQ(s.guard.keep_proxy_when_engine_dies(), c.kill_switch && !c.full_system) << c.name;
    // With the switch on, the drop makes no call, because the rules already in place now do the
    // blocking. Without it the IPv6 guard goes here, which leaves the disconnect nothing to
    // remove.
    s.guard.tunnel_dropped();
    EXPECT_EQ(s.take(), c.at_drop) << c.name;
    EXPECT_EQ(s.guard.blocking(), c.blocking_after_drop) << c.name;
    s.guard.disconnected();
    EXPECT_EQ(s.take(), c.at_disconnect) << c.name;
    EXPECT_FALSE(s.guard.blocking()) << c.name;
    s.guard.disconnected();
    EXPECT_EQ(s.take(), Calls{}) << c.name << ": a second disconnect finds nothing";
  }
}

TEST(LeakGuard, SwitchChangedWhileConnectedTakesEffectAtOnce) {
  Session s;
  s.guard.connected(true, {"198.51.100.7"});
  EXPECT_EQ(s.take(), (Calls{"journal", "IPv6 guard"}));
  s.guard.set_kill_switch(true);
  EXPECT_EQ(s.take(), (Calls{"journal", "kill switch 198.51.100.7"}));
  s.guard.set_kill_switch(true);
  EXPECT_EQ(s.take(), Calls{}) << "the same value changes nothing";
  s.guard.set_kill_switch(false);
  EXPECT_EQ(s.take(), (Calls{"journal", "IPv6 guard"}));

  // Blocked after the tunnel ended: turning the switch off gives the network back.
  s.guard.set_kill_switch(true);
  s.guard.tunnel_dropped();
  // Throws away the calls made by turning the switch on again, so the next check sees the removal
  // alone.
  s.take();
  EXPECT_TRUE(s.guard.blocking());
  s.guard.set_kill_switch(false);
  EXPECT_EQ(s.take(), Calls{"remove"});
  EXPECT_FALSE(s.guard.blocking());
}

TEST(LeakGuard, ReconnectToAnotherServerReplacesTheRules) {
  Session s;
  s.guard.set_kill_switch(true);
  s.guard.connected(true, {"198.51.100.7"});
  s.take();
  s.guard.connected(true, {"203.0.113.9"});
  // No "remove" comes between the two rule sets: the new ones are applied straight over the old.
  EXPECT_EQ(s.take(), (Calls{"journal", "kill switch 203.0.113.9"}));
  // A reconnect in proxy mode with the switch on: the rules of the old tunnel go.
  s.guard.connected(false, {});
  EXPECT_EQ(s.take(), Calls{"remove"});
}

// Each full-system connect makes the adapter anew, and the Windows filters name the adapter
// they were made for: the same rules are put in again for every new adapter, never kept
// from the old one.
TEST(LeakGuard, EveryNewAdapterGetsTheRulesAgain) {
  const struct {
    const char* name;
    bool kill_switch;
    bool drop_first;
    Calls at_reconnect;
  } cases[] = {
      {"after a drop held by the switch", true, true, {"journal", "kill switch 198.51.100.7"}},
      {"while connected, with the switch", true, false, {"journal", "kill switch 198.51.100.7"}},
      {"after a drop, IPv6 guard", false, true, {"journal", "IPv6 guard"}},
      {"while connected, IPv6 guard", false, false, {"journal", "IPv6 guard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.guard.set_kill_switch(c.kill_switch);
    s.guard.connected(true, {"198.51.100.7"});
    s.take();
    if (c.drop_first) s.guard.tunnel_dropped();
    // Drops what the tunnel's end recorded: "remove" for the IPv6 guard, nothing when the switch
    // holds the rules.
    s.take();
    EXPECT_EQ(s.guard.connected(true, {"198.51.100.7"}), std::nullopt);
    EXPECT_EQ(s.take(), c.at_reconnect);
    // The switch set again on the same adapter changes nothing.
    s.guard.set_kill_switch(c.kill_switch);
    EXPECT_EQ(s.take(), Calls{});
  }
}

TEST(LeakGuard, FirewallFailureIsReportedAndNothingIsThoughtInPlace) {
  Session s;
  s.firewall.fail_with = "Operation not permitted";
  s.guard.set_kill_switch(true);
  EXPECT_EQ(s.guard.connected(true, {"198.51.100.7"}), "Operation not permitted");
  s.take();
  s.guard.tunnel_dropped();
  // The first attempt was taken out of the list above, so this pair comes from the drop itself.
  EXPECT_EQ(s.take(), (Calls{"journal", "kill switch 198.51.100.7"})) << "tried again";
  EXPECT_FALSE(s.guard.blocking()) << "no rules went in, so nothing is blocked";
  s.firewall.fail_with.clear();
  s.guard.disconnected();
  // The firewall would accept calls again by now, yet the disconnect makes none, since no rules
  // ever went in.
  EXPECT_EQ(s.take(), Calls{});
}

TEST(LeakGuard, RightsNoteOnlyWithoutTheRights) {
  Session s;
  EXPECT_EQ(s.guard.rights_note(), "");
  s.firewall.rights = false;
  EXPECT_EQ(s.guard.rights_note(), "Full-system blocking needs administrator rights");
}

}  // namespace
}  // namespace tavrisol
