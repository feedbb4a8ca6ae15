// The keeper of the user's own system proxy setting against the fake platform, and the
// setting's JSON form that the crash journal keeps.
#include "proxy_keeper.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "helpers/fake_platform.hpp"

namespace tavrisol {
namespace {

using Lines = std::vector<std::string>;
using platform::GnomeProxySnapshot;
using platform::ProxySnapshot;
using platform::WindowsProxySnapshot;

// Runs a ProxyKeeper over a fake system that holds one proxy setting, records the calls made on it
// and can be told to fail. The first tests follow a setting through enable, disable and recover,
// checking the calls, the setting left behind and what the saved_changed hook was told. The later
// ones leave the keeper aside and check how our own setting is recognised and how a snapshot goes
// to JSON and back. The small functions at the top supply the sample settings of a user that both
// groups share.
ProxySnapshot pac_setting() {
  GnomeProxySnapshot pac;
  pac.mode = "auto";
  pac.autoconfig_url = "http://wpad.corp.example/proxy.pac";
  pac.ignore_hosts = {"localhost", "*.corp.example"};
  return {pac};
}

// The FTP entry stays at its default, so the JSON round trip also covers a manual setting that is
// only partly filled in.
ProxySnapshot company_proxy() {
  GnomeProxySnapshot company;
  company.mode = "manual";
  company.http = {"proxy.corp.example", 3128};
  company.https = {"proxy.corp.example", 3128};
  company.socks = {"socks.corp.example", 1080};
  return {company};
}

ProxySnapshot off_setting() { return {GnomeProxySnapshot{}}; }

// One keeper over the fake; each time the saved copy changes, the hook notes it with the
// calls made on the system until then.
struct KeeperOnFake {
  // The hook holds this, so a KeeperOnFake must not be copied or moved. It is set in the
  // constructor's body, when told already exists to receive what it notes.
  KeeperOnFake() {
    keeper.saved_changed = [this](const std::optional<ProxySnapshot>& saved) {
      // calls() leaves the list as it is, while take_calls() empties it, so an entry holds the
      // calls since the test last took them.
      told.push_back({saved, fake->calls()});
    };
  }
  struct Told {
    std::optional<ProxySnapshot> saved;
    Lines calls_before;
  };
  // The order of these members matters: the services are built from the fake, and the keeper from
  // the services.
  std::shared_ptr<test::FakeSystem> fake = std::make_shared<test::FakeSystem>();
  std::shared_ptr<platform::PlatformServices> services =
      std::make_shared<platform::PlatformServices>(fake->services(std::nullopt, std::nullopt));
  ProxyKeeper keeper{services};
  std::vector<Told> told;
};

TEST(ProxyKeeper, SavesTheUsersSettingOnceAndPutsItBack) {
  struct Case {
    const char* name;
    ProxySnapshot before;
    int enables;
    // A second enable adds "proxy enable" but no second "proxy read": by then the system holds our
    // setting, and reading it again could put it in place of the user's copy.
    Lines enable_calls;
    Lines disable_calls;
    ProxySnapshot after;
    bool saved;  // a copy kept while switched
  };
  const Case cases[] = {
      {"PAC address",
       pac_setting(),
       1,
       {"proxy read", "proxy enable"},
       {"proxy restore"},
       pac_setting(),
       true},
      {"company proxy, enabled twice",
       company_proxy(),
       2,
       {"proxy read", "proxy enable", "proxy enable"},
       {"proxy restore"},
       company_proxy(),
       true},
      {"off",
       off_setting(),
       1,
       {"proxy read", "proxy enable"},
       {"proxy restore"},
       off_setting(),
       true},
      // Left by a run that crashed: there is nothing of the user's, so it goes off.
      {"ours already",
       test::FakeSystem::our_proxy_setting(),
       2,
       {"proxy read", "proxy enable", "proxy enable"},
       {"proxy read", "proxy disable"},
       [] {
         // Switching off changes the mode alone, so our host and port are expected to remain in
         // the setting.
         ProxySnapshot off = test::FakeSystem::our_proxy_setting();
         std::get<GnomeProxySnapshot>(off.setting).mode = "none";
         return off;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeeperOnFake t;
    t.fake->script_proxy_setting(c.before);
    for (int i = 0; i < c.enables; ++i) ASSERT_TRUE(t.keeper.enable());
    EXPECT_EQ(t.fake->take_calls(), c.enable_calls);
    EXPECT_EQ(t.fake->proxy_setting(), test::FakeSystem::our_proxy_setting());
    // In the "ours already" case nothing is saved, since putting that copy back would only switch
    // our proxy on again.
    EXPECT_EQ(t.keeper.saved().has_value(), c.saved);
    if (c.saved) {
      // Told before the switch, with the copy.
      ASSERT_EQ(t.told.size(), 1u);
      EXPECT_EQ(t.told[0].saved, c.before);
      // One read and no enable yet: the hook gets the copy while the user's setting is still in
      // place. Were it told after the switch, a crash in between would leave our setting with no
      // copy to recover from.
      EXPECT_EQ(t.told[0].calls_before, Lines{"proxy read"});
    } else {
      EXPECT_TRUE(t.told.empty());
    }

    ASSERT_TRUE(t.keeper.disable());
    // With a copy held, the disable restores it without reading first. With none, it has to read,
    // to learn whether the setting in place is ours to switch off.
    EXPECT_EQ(t.fake->take_calls(), c.disable_calls);
    EXPECT_EQ(t.fake->proxy_setting(), c.after);
    EXPECT_FALSE(t.keeper.saved());
    if (c.saved) {
      // Told after the setting is back.
      ASSERT_EQ(t.told.size(), 2u);
      EXPECT_EQ(t.told[1].saved, std::nullopt);
      // The list was emptied after the enables, so it holds just the restore. Clearing the copy
      // any earlier would lose it if the restore failed.
      EXPECT_EQ(t.told[1].calls_before, c.disable_calls);
    }

    // The next enable saves afresh.
    ASSERT_TRUE(t.keeper.enable());
    // The fresh "proxy read" shows that the disable also ended the keeper's memory of the earlier
    // enable, so a setting the user changes in between is the one saved next.
    EXPECT_EQ(t.fake->take_calls(), (Lines{"proxy read", "proxy enable"}));
  }
}

// Nothing saved: the user's own setting is never replaced by "off" (the interface sends
// proxy_disable after the disconnect has put the setting back).
TEST(ProxyKeeper, DisableWithNothingSavedLeavesTheUsersSetting) {
  KeeperOnFake t;
  t.fake->script_proxy_setting(pac_setting());
  ASSERT_TRUE(t.keeper.disable());
  // The read finds a PAC address, which is not ours, so no "proxy disable" follows.
  EXPECT_EQ(t.fake->take_calls(), Lines{"proxy read"});
  EXPECT_EQ(t.fake->proxy_setting(), pac_setting());
  EXPECT_TRUE(t.told.empty());

  // Unreadable: switched off as before (the error is the switch's).
  t.fake->script_proxy_read(std::string("Registry error: no store"));
  // The first result is for enabling and the second for disabling, so here only the switch-off
  // fails.
  t.fake->script_proxy(Expected<void, std::string>(),
                       unexpected(std::string("Registry error: no store")));
  const auto off = t.keeper.disable();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Registry error: no store");
  // A failed read does not stop the disable: with no way to tell whose setting it is, the keeper
  // still tries to switch it off.
  EXPECT_EQ(t.fake->take_calls(), (Lines{"proxy read", "proxy disable"}));
}

TEST(ProxyKeeper, FailuresKeepTheSavedCopy) {
  KeeperOnFake t;
  t.fake->script_proxy_setting(pac_setting());

  // A setting that cannot be read is not switched.
  t.fake->script_proxy_read(std::string("Registry error: the settings schema is not installed"));
  auto on = t.keeper.enable();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "Registry error: the settings schema is not installed");
  // The enable stops at the failed read. Going on would overwrite a setting of which no copy
  // exists.
  EXPECT_EQ(t.fake->take_calls(), Lines{"proxy read"});
  EXPECT_FALSE(t.keeper.saved());
  // Lets reads succeed again, so the next enable gets as far as the switch itself.
  t.fake->script_proxy_read(std::nullopt);

  // An enable that fails half-way: the copy stays, so the disable puts it back.
  t.fake->script_proxy(unexpected(std::string("Failed to set proxy server: not writable")), {});
  on = t.keeper.enable();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "Failed to set proxy server: not writable");
  // The copy was saved before the switch was tried, and a failed switch may have changed part of
  // the setting, so it has to outlive the error.
  EXPECT_EQ(t.keeper.saved(), pac_setting());

  // A restore that fails answers its text and keeps the copy for the next disable.
  t.fake->script_proxy_restore(unexpected(std::string("Failed to disable proxy: not writable")));
  const auto off = t.keeper.disable();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Failed to disable proxy: not writable");
  EXPECT_EQ(t.keeper.saved(), pac_setting());
  // The one entry is from the saving. A hook told too early would drop the stored copy while the
  // user's setting is still not back.
  ASSERT_EQ(t.told.size(), 1u) << "not told of a clearing that did not happen";

  t.fake->script_proxy_restore({});
  // Empties the list of the failed enable and the failed restore, so the check below sees only the
  // retry.
  t.fake->take_calls();
  ASSERT_TRUE(t.keeper.disable());
  // The retry works from the copy that was kept, so it needs no read.
  EXPECT_EQ(t.fake->take_calls(), Lines{"proxy restore"});
  EXPECT_EQ(t.fake->proxy_setting(), pac_setting());
  ASSERT_EQ(t.told.size(), 2u);
  EXPECT_EQ(t.told[1].saved, std::nullopt);
}

// A copy left by a run that crashed goes back only while the setting is still ours.
TEST(ProxyKeeper, RecoverPutsBackWhatACrashLeft) {
  struct Case {
    const char* name;
    ProxySnapshot now;
    Lines calls;
    ProxySnapshot after;
  } cases[] = {
      {"still ours",
       test::FakeSystem::our_proxy_setting(),
       {"proxy read", "proxy restore"},
       pac_setting()},
      {"changed by the user since", company_proxy(), {"proxy read"}, company_proxy()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeeperOnFake t;
    t.fake->script_proxy_setting(c.now);
    // The copy is handed in from outside, as after a restart, when the keeper itself has saved
    // nothing yet.
    ASSERT_TRUE(t.keeper.recover(pac_setting()));
    // The read decides: our setting is replaced by the copy, while a company proxy set since then
    // stays, because restoring would undo the user's newer choice.
    EXPECT_EQ(t.fake->take_calls(), c.calls);
    EXPECT_EQ(t.fake->proxy_setting(), c.after);
    ASSERT_EQ(t.told.size(), 1u);
    // Told of an empty copy in both cases, also when nothing was put back, so an outdated copy is
    // not offered again at the next start.
    EXPECT_EQ(t.told[0].saved, std::nullopt);
  }
}

// The proxy commands run outside the manager lock, beside the connect and disconnect: many
// enables and disables at once still end with the user's setting.
TEST(ProxyKeeper, LockFreeEnablesAndDisablesKeepTheUsersSetting) {
  KeeperOnFake t;
  // The recording hook adds to a plain vector with no lock of its own, so it is taken out before
  // the threads start. The keeper has to work without a hook too.
  t.keeper.saved_changed = nullptr;
  t.fake->script_proxy_setting(pac_setting());
  std::vector<std::thread> threads;
  // Four threads with 50 rounds each make 200 enables and 200 disables. Every thread ends on a
  // disable, so once all are joined no enable is left without one after it.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        EXPECT_TRUE(t.keeper.enable());
        EXPECT_TRUE(t.keeper.disable());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(t.fake->proxy_setting(), pac_setting());
  EXPECT_FALSE(t.keeper.saved());
}

TEST(ProxySnapshotForm, OurOwnSettingIsRecognised) {
  WindowsProxySnapshot windows_ours;
  // The Windows setting counts as ours only with both parts: the proxy switched on and our address
  // as the server. The two variants below each break one of them.
  windows_ours.proxy_enable = 1;
  windows_ours.proxy_server = "127.0.0.1:10809";
  WindowsProxySnapshot windows_off = windows_ours;
  windows_off.proxy_enable = 0;
  WindowsProxySnapshot windows_company = windows_ours;
  windows_company.proxy_server = "proxy.corp.example:3128";
  GnomeProxySnapshot gnome_off;
  gnome_off.http = {"127.0.0.1", 10809};  // left by an earlier disable: mode none
  GnomeProxySnapshot gnome_other_port = gnome_off;
  gnome_other_port.mode = "manual";
  gnome_other_port.http.port = 3128;
  const std::pair<ProxySnapshot, bool> cases[] = {
      {test::FakeSystem::our_proxy_setting(), true},
      {{gnome_off}, false},
      {{gnome_other_port}, false},
      {pac_setting(), false},
      {{windows_ours}, true},
      {{windows_off}, false},
      {{windows_company}, false},
      {{WindowsProxySnapshot{}}, false},
  };
  for (const auto& [snapshot, ours] : cases) {
    EXPECT_EQ(platform::is_our_proxy(snapshot), ours) << to_json(snapshot).dump();
  }
}

TEST(ProxySnapshotForm, JsonRoundTrip) {
  WindowsProxySnapshot full;
  // The largest 32-bit value, 4294967295, would come back as -1 or be refused if it passed through
  // a signed 32-bit number on the way.
  full.proxy_enable = 0xFFFFFFFFu;
  full.proxy_server = "http=proxy.corp.example:3128;https=proxy.corp.example:3129";
  full.proxy_override = "<local>;*.corp.example";
  full.auto_config_url = "http://wpad.corp.example/proxy.pac";
  full.auto_detect = true;
  WindowsProxySnapshot absent;  // every value absent
  // auto_detect is a plain yes or no with no absent state, so it is written even when every other
  // Windows value is missing.
  absent.auto_detect = false;
  for (const ProxySnapshot& snapshot :
       {pac_setting(), company_proxy(), ProxySnapshot{full}, ProxySnapshot{absent}}) {
    const nlohmann::json form = to_json(snapshot);
    // In memory and through text, as the journal reads it back.
    for (const auto& json : {form, nlohmann::json::parse(form.dump())}) {
      auto back = platform::proxy_snapshot_from_json(json);
      // The error text is read only when the check fails; on success there is no error to ask for.
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, snapshot) << form.dump();
    }
  }
  // An absent value leaves its key out instead of writing null, which the reader refuses for
  // "proxy_server". The keys come in alphabetical order because the JSON library sorts them.
  EXPECT_EQ(to_json(ProxySnapshot{absent}).dump(), R"({"auto_detect":false,"system":"windows"})");
  // The plain assignment goes through the library's own conversion, which must find the same form
  // as a direct to_json call.
  const nlohmann::json adl = pac_setting();
  EXPECT_EQ(adl["system"], "gnome");
  EXPECT_EQ(adl["autoconfig_url"], "http://wpad.corp.example/proxy.pac");
  // An unused GNOME entry is written with an empty host and port 0, not left out, because the
  // reader demands the "http" object.
  EXPECT_EQ(adl["http"], (nlohmann::json{{"host", ""}, {"port", 0}}));
}

TEST(ProxySnapshotForm, BadInputIsRefusedWithoutThrowing) {
  // Everything a GNOME setting needs except "http", and without the outer braces, so each case can
  // add its own "http" or leave it out.
  const std::string gnome =
      R"("system":"gnome","mode":"auto","autoconfig_url":"","ignore_hosts":[],)"
      R"("https":{"host":"","port":0},"ftp":{"host":"","port":0},"socks":{"host":"","port":0})";
  // Each text is paired with the problem expected, and an empty problem means the text is
  // accepted. The numbers sit just outside their ranges: 65536 and -1 for a port, 4294967296 and
  // -1 for "proxy_enable".
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "not a JSON object"},
      {"{}", R"("system" must be "gnome" or "windows")"},
      {R"({"system":"macos"})", R"("system" must be "gnome" or "windows")"},
      {"{" + gnome + R"(,"http":{"host":"","port":0}})", ""},
      {"{" + gnome + "}", R"("http" must be an object with "host" and "port")"},
      {"{" + gnome + R"(,"http":{"host":"","port":65536}})",
       R"(http: "port" must be an integer from 0 to 65535)"},
      {"{" + gnome + R"(,"http":{"host":"","port":-1}})",
       R"(http: "port" must be an integer from 0 to 65535)"},
      {"{" + gnome + R"(,"http":{"host":"","port":80.5}})",
       R"(http: "port" must be an integer from 0 to 65535)"},
      {"{" + gnome + R"(,"http":{"host":7,"port":80}})", R"(http: "host" must be a string)"},
      {R"({"system":"gnome","mode":"sometimes","autoconfig_url":"","ignore_hosts":[],)"
       R"("http":{"host":"","port":0},"https":{"host":"","port":0},"ftp":{"host":"","port":0},)"
       R"("socks":{"host":"","port":0}})",
       R"(mode "sometimes" is not one of none, manual, auto)"},
      {R"({"system":"gnome","mode":"none","autoconfig_url":"","ignore_hosts":["a",1]})",
       R"("ignore_hosts" must be an array of strings)"},
      {R"({"system":"windows","proxy_enable":-1})",
       R"("proxy_enable" must be an integer from 0 to 4294967295)"},
      {R"({"system":"windows","proxy_enable":4294967296})",
       R"("proxy_enable" must be an integer from 0 to 4294967295)"},
      {R"({"system":"windows","proxy_server":null})", R"("proxy_server" must be a string)"},
      {R"({"system":"windows","auto_detect":1})", R"("auto_detect" must be true or false)"},
      {R"({"system":"windows"})", ""},
  };
  for (const auto& [text, problem] : cases) {
    // The texts are all well-formed JSON, since parse would throw on broken syntax; what is tested
    // is the refusal of a wrong shape by the reader after it.
    const auto json = nlohmann::json::parse(text);
    auto result = platform::proxy_snapshot_from_json(json);
    if (problem.empty()) {
      EXPECT_TRUE(result) << text << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << text;
      // Every refusal starts with the same words, so the table lists only the part that differs.
      EXPECT_EQ(result.error(), "the saved proxy setting: " + problem) << text;
    }
  }
}

}  // namespace
}  // namespace tavrisol
