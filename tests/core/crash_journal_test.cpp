// The crash journal: its JSON form and the repair plan as tables, then on the fake platform
// the journal written before each change a connect makes, emptied by the disconnect, and
// the repair a new start makes of a journal whose run is gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "crash_journal.hpp"
#include "helpers/fake_platform.hpp"
#include "helpers/test_support.hpp"
#include "text.hpp"

namespace tavrisol {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using nlohmann::json;

std::string line_of(const CommandLine& line) {
  std::string text;
  for (const auto& word : line) text += (text.empty() ? "" : " ") + word;
  return text;
}

constexpr char kConfig[] =
    R"({"outbounds":[{"settings":{"vnext":[{"address":"203.0.113.5","port":443}]}}]})";

// Fills every part of a journal except proxy_saved, which the tests add where they need it. Tests
// rely on the values: owner 77 with start time 123456789012 reappears in the name of a kept file,
// and the two host routes show that each one gets its own deletion.
RunJournal full_journal() {
  RunJournal journal;
  journal.owner_pid = 77;
  journal.owner_start_time = 123456789012ULL;
  // The order is pid, start time, program, image. The first child's program and image differ on
  // purpose: it was started as /opt/t/resources/xray but runs as /usr/bin/v2ray. A check that
  // confuses the two paths therefore fails on this child, while the second child would hide the
  // mistake.
  journal.children = {{1001, 5001, "/opt/t/resources/xray", "/usr/bin/v2ray"},
                      {1002, 5002, "/opt/t/resources/tun2socks", "/opt/t/resources/tun2socks"}};
  journal.routes = std::vector<std::string>{"203.0.113.5", "203.0.113.6"};
  journal.firewall = true;
  journal.proxy_enabled = true;
  return journal;
}

// The user's own setting as a run saved it before its switch.
platform::ProxySnapshot users_proxy() {
  platform::GnomeProxySnapshot gnome;
  gnome.mode = "auto";
  gnome.autoconfig_url = "http://wpad.example.test/proxy.pac";
  return {gnome};
}

TEST(CrashJournalForm, RoundTripsAndRefusesWhatIsNotAJournal) {
  // The three journals cover both states of the optional parts: nothing set, routes without a
  // saved proxy setting, and both present. A part that is written but not read back would show up
  // in the comparison of the whole journal.
  RunJournal with_saved_proxy = full_journal();
  with_saved_proxy.proxy_saved = users_proxy();
  for (const RunJournal& journal : {RunJournal{}, full_journal(), with_saved_proxy}) {
    const auto back = journal_from_json(journal_to_json(journal));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, journal);
  }
  EXPECT_EQ(journal_to_json(full_journal())["version"], kJournalVersion);
  // A journal without routes must leave the key out. Having no routes and having an empty list of
  // host routes are different states: the second still leads to the removal of the split routes,
  // as the repair plan cases show.
  EXPECT_EQ(journal_to_json(RunJournal{}).count("routes"), 0u);

  const json good = journal_to_json(full_journal());
  // Applies one edit to a fresh copy of the good journal, so each row built with it differs from a
  // valid journal in one place and its error can only come from that edit.
  auto changed = [&](const std::function<void(json&)>& change) {
    json copy = good;
    change(copy);
    return copy.dump();
  };
  // The messages are compared in full, so their wording is part of what is tested. A start time of
  // -1 is refused as "not a number" although it is a JSON integer, and an array under "routes" is
  // refused because the host routes are expected in its "host" member.
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"", "not valid JSON"},
      {good.dump().substr(0, good.dump().size() / 2), "not valid JSON"},  // torn
      {"[]", "not a JSON object"},
      {changed([](json& j) { j.erase("version"); }), "\"version\" missing"},
      {changed([](json& j) { j["version"] = 2; }), "version 2 is not known"},
      {changed([](json& j) { j["version"] = "1"; }), "\"version\" is not a number"},
      {changed([](json& j) { j.erase("owner"); }), "\"owner\" missing"},
      {changed([](json& j) { j["owner"]["start_time"] = -1; }), "\"start_time\" is not a number"},
      {changed([](json& j) { j["children"] = json::object(); }), "\"children\" is not a list"},
      {changed([](json& j) { j["children"][1].erase("image"); }), "child: \"image\" missing"},
      {changed([](json& j) { j["children"][0]["pid"] = "1001"; }),
       "child: \"pid\" is not a number"},
      {changed([](json& j) { j["routes"] = json::array(); }),
       "\"routes\" has no list of host routes"},
      {changed([](json& j) { j["routes"]["host"][0] = 5; }), "a host route is not text"},
      {changed([](json& j) { j["firewall"] = 1; }), "\"firewall\" is not true or false"},
      {changed([](json& j) { j.erase("proxy_enabled"); }), "\"proxy_enabled\" missing"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_journal(c.text);
    // Has to be a fatal check: error() may be read only when the parse was refused, so a journal
    // accepted by mistake must end the test here.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  json torn_proxy = journal_to_json(with_saved_proxy);
  torn_proxy["proxy_saved"] = json::array();
  const auto parsed = journal_from_json(torn_proxy);
  ASSERT_FALSE(parsed);
  // rfind with position 0 matches only at the start of the text. Just the prefix that names the
  // member is fixed here; the reason after it is left open.
  EXPECT_EQ(parsed.error().rfind("\"proxy_saved\": ", 0), 0u) << parsed.error();
}

TEST(CrashJournalForm, RepairPlanUsesTheTakeDownsOwnCommandLines) {
  RunJournal only_proxy;
  only_proxy.proxy_enabled = true;
  // An empty list is not the same as no list. It says that the split routes may be in place
  // although no host route was noted, so the plan still has to hold the take-down for an empty
  // server address.
  RunJournal routes_without_host;
  routes_without_host.routes = std::vector<std::string>{};
  RunJournal proxy_saved = only_proxy;
  proxy_saved.proxy_saved = users_proxy();
  // A plan lists the children to end, the route commands, whether the firewall rules go, whether
  // the proxy is just switched off, and the setting to put back. The last two exclude each other:
  // with a saved setting the flag is false and the setting is restored. In the full case the host
  // routes are deleted first, then the two halves of the IPv4 range, each with mask 128.0.0.0.
  const struct {
    const char* name;
    RunJournal journal;
    const RoutingPlans* routing;
    RepairPlan plan;
  } cases[] = {
      {"nothing", RunJournal{}, &kWindowsRouting, RepairPlan{}},
      {"proxy switched, nothing saved", only_proxy, &kWindowsRouting,
       RepairPlan{{}, {}, false, true, std::nullopt}},
      {"proxy switched, the user's setting saved", proxy_saved, &kWindowsRouting,
       RepairPlan{{}, {}, false, false, users_proxy()}},
      {"split routes without a host route", routes_without_host, &kWindowsRouting,
       RepairPlan{{}, windows_routing::tear_down(""), false, false, std::nullopt}},
      {"everything", full_journal(), &kWindowsRouting,
       RepairPlan{full_journal().children,
                  {{"route", "delete", "203.0.113.5"},
                   {"route", "delete", "203.0.113.6"},
                   {"route", "delete", "0.0.0.0", "mask", "128.0.0.0"},
                   {"route", "delete", "128.0.0.0", "mask", "128.0.0.0"}},
                  true,
                  true,
                  std::nullopt}},
  };
  const std::vector<fs::path> ours = {"/opt/t/resources/xray", "/opt/t/resources/tun2socks"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_plan(c.journal, *c.routing, ours), c.plan);
  }
}

// A journal is a file in the user's folder, and anything may have written it: only our own
// components are ended, and only a host's IPv4 address reaches a route deletion.
TEST(CrashJournalForm, RepairPlanTrustsTheJournalOnlySoFar) {
  const std::vector<fs::path> ours = {"/opt/t/resources/xray", "/opt/t/resources/tun2socks"};
  // The path is compared as a whole after "." and ".." are resolved:
  // "/opt/t/resources/../resources/xray" is the same program as the component, while "xray2" is
  // not accepted for merely beginning with its name. An empty program matches nothing.
  const struct {
    const char* program;
    bool ended;
  } programs[] = {
      {"/opt/t/resources/xray", true},
      {"/opt/t/resources/./tun2socks", true},
      {"/opt/t/resources/../resources/xray", true},
      {"/usr/bin/v2ray", false},
      {"/opt/t/resources/xray2", false},
      {"/usr/bin/gnome-shell", false},
      {"", false},
  };
  for (const auto& c : programs) {
    SCOPED_TRACE(c.program);
    RunJournal journal;
    // The image is one of our components in every row, so the outcome depends on the program
    // alone. A foreign program must not be accepted because its image looks right.
    journal.children = {{1001, 5001, c.program, "/opt/t/resources/xray"}};
    const RepairPlan plan = repair_plan(journal, kWindowsRouting, ours);
    // A child lands in exactly one of the two lists. One that is not ended is still recorded in
    // not_ours, which lets the start name it in its report.
    EXPECT_EQ(plan.children.size(), c.ended ? 1u : 0u);
    EXPECT_EQ(plan.not_ours.size(), c.ended ? 0u : 1u);
  }

  const struct {
    const char* address;
    bool routed;
  } addresses[] = {
      {"203.0.113.5", true},
      {"10.0.0.1", true},
      {"127.0.0.1", true},
      {"0.0.0.0", false},
      {"*", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"203.0.113.05", false},
      {"203.0.113", false},
      {"2001:db8::1", false},
      {"example.test", false},
      {"", false},
      {"-p", false},
      {"203.0.113.5 mask", false},
      {"203.0.113.5/0", false},
      {"default", false},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.address);
    RunJournal journal;
    journal.routes = std::vector<std::string>{c.address};
    const RepairPlan plan = repair_plan(journal, kWindowsRouting, ours);
    // The expectation comes from the same function that builds a normal take-down. A refused
    // address is left out of its input, so only that host's deletion disappears; the split routes
    // are still removed.
    const CommandPlan expected =
        tear_down_for(kWindowsRouting,
                      c.routed ? std::vector<std::string>{c.address} : std::vector<std::string>{});
    EXPECT_EQ(plan.routes, expected);
    EXPECT_EQ(plan.refused_routes,
              c.routed ? std::vector<std::string>{} : std::vector<std::string>{c.address});
  }
}

// Runs a real core on the fake platform. The repair happens while start() builds the core, so
// journal files, processes, failures and component names have to be in place before it is called.
// Afterwards call() drives the commands and journal_at() reads back what was written on the way.
class CrashJournalSequence : public ::testing::Test {
 public:
  // Builds a new core over the same folders and fake. The program files are empty because the fake
  // only records the starts. Without the adapter file a connect uses the proxy mode, even though
  // components_ still names the adapter.
  void start(bool with_adapter) {
    auto services = fake_->services(app_, data_);
    services.components = components_;
    fs::create_directories(app_ / "resources");
    test::write_file(app_ / "resources" / "xray", "");
    if (with_adapter) test::write_file(app_ / "resources" / "tun2socks", "");
    // With waits of zero a connect does not spend real time on its start-up pauses.
    TunnelTimings timings;
    timings.engine_start_wait = std::chrono::milliseconds(0);
    timings.adapter_start_wait = std::chrono::milliseconds(0);
    ::testing::internal::CaptureStderr();
    core_ =
        test::make_core(std::make_shared<platform::PlatformServices>(std::move(services)), timings);
    // The capture covers the construction alone, so start_progress_ holds what the repair reported
    // and nothing from later commands. It has to end here because GoogleTest allows one stderr
    // capture at a time and call() opens its own.
    start_progress_ = ::testing::internal::GetCapturedStderr();
    fake_->script_tool("powershell", platform::CommandOutput{"192.0.2.1\r\n", "", {0, 0}});
    fake_->script_command(line_of(windows_routing::adapter_query()),
                          platform::CommandOutput{"Tavrisol\r\n", "", {0, 0}});
    fake_->script_command(line_of(windows_routing::route_query()),
                          platform::CommandOutput{"0.0.0.0/1 10.0.85.1\r\n128.0.0.0/1 10.0.85.1\r\n"
                                                  "203.0.113.5/32 192.0.2.1\r\n",
                                                  "",
                                                  {0, 0}});
  }
  // The name is fixed and has to follow the process id the fake reports for this run, since a
  // run's journal file is named after its owner.
  fs::path journal_file() const { return data_ / "journal" / "4242.json"; }
  // Parses the text of one recorded write, counted from 0, which shows the journal as it stood at
  // that moment and not only its final state. It throws on a bad index or text because
  // GoogleTest's fatal assertions cannot be used in a function that returns a value; the exception
  // fails the test instead.
  RunJournal journal_at(size_t write) const {
    const auto writes = fake_->writes(journal_file());
    if (write >= writes.size()) throw std::runtime_error("no such journal write");
    auto parsed = parse_journal(writes[write]);
    if (!parsed) throw std::runtime_error(parsed.error());
    return *parsed;
  }
  CommandAnswer call(const std::string& name, json args = json::object()) {
    ::testing::internal::CaptureStderr();
    auto answer = core_->call(name, std::move(args));
    ::testing::internal::GetCapturedStderr();
    return answer;
  }
  // The position of the first line starting with `prefix`; the end when there is none.
  static size_t position(const Lines& lines, const std::string& prefix) {
    // Returns lines.size() when nothing matches, so callers must compare the result with the size
    // before using it as an index.
    return static_cast<size_t>(
        std::find_if(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }) -
        lines.begin());
  }

  // The order of the members matters. app_ and data_ are built from root_, so it has to come
  // first, and since destruction runs in reverse, the core goes before the fake and the folder it
  // works on.
  test::TempDir root_;
  fs::path app_ = root_.path() / "app";
  fs::path data_ = root_.path() / "data";
  std::shared_ptr<test::FakeSystem> fake_ = std::make_shared<test::FakeSystem>();
  std::unique_ptr<CoreService> core_;
  std::string start_progress_;
  // The core's own full-system mode (Windows), under these file names.
  platform::ComponentNames components_{"xray", "tun2socks", std::nullopt};
};

TEST_F(CrashJournalSequence, FullSystemWithKillSwitchIsJournalledBeforeEachChange) {
  start(/*with_adapter=*/true);
  // From here on the recorded calls also contain a "write <path>" line for each journal write,
  // which makes the order of writes and changes comparable in one list.
  fake_->show_journal();
  ASSERT_TRUE(call("vpn_connect", {{"configJson", kConfig}, {"killSwitch", true}}).ok);
  const Lines calls = fake_->take_calls();
  const std::string write = "write " + path_text(journal_file());
  // Each child is journalled as soon as its id exists; the routes and the rules before
  // anything of them is added.
  const Lines expected_order = {
      "start " + path_text(app_ / "resources" / "xray"),
      write,
      "start " + path_text(app_ / "resources" / "tun2socks"),
      write,
      "run " + line_of(windows_routing::gateway_query()),
      write,
      "run " + line_of(windows_routing::host_route("203.0.113.5", "192.0.2.1")),
      write,
      "firewall apply"};
  // Looks for the expected lines as a subsequence: other calls may lie between them, but each
  // search starts behind the previous match. If a write is found at index 2, the next search
  // begins at 3, so one write cannot satisfy two of the expected ones.
  size_t at = 0;
  for (const auto& line : expected_order) {
    const auto found = position(Lines(calls.begin() + static_cast<long>(at), calls.end()), line);
    // A missing line makes position() return the length of the remaining slice, so at + found
    // equals calls.size() and the check fails. It must be fatal, or the next slice would start
    // beyond the end.
    ASSERT_LT(at + found, calls.size()) << line << " missing in order:\n"
                                        << testing::PrintToString(calls);
    at += found + 1;
  }
  // The writes grow step by step: one child, two children, the routes without the firewall, then
  // the firewall. The indexes assume that each step causes exactly one write.
  EXPECT_EQ(journal_at(0).children.size(), 1u);
  EXPECT_EQ(journal_at(1).children.size(), 2u);
  EXPECT_EQ(journal_at(2).routes, (std::vector<std::string>{"203.0.113.5"}));
  EXPECT_FALSE(journal_at(2).firewall);
  EXPECT_TRUE(journal_at(3).firewall);

  const RunJournal now = *parse_journal(test::read_file(journal_file()));
  EXPECT_EQ(now.owner_pid, test::FakeSystem::kOwnPid);
  ASSERT_EQ(now.children.size(), 2u);
  EXPECT_EQ(now.children[0].program, path_text(app_ / "resources" / "xray"));
  // The fake gives a process the start time 5000 plus its id. The journalled value has to match
  // that, because a process id alone can be reused by another program.
  EXPECT_EQ(now.children[0].start_time, 5000u + static_cast<std::uint64_t>(now.children[0].pid));
  EXPECT_FALSE(now.proxy_enabled);

  // The disconnect undoes everything; the file goes with the last entry.
  ASSERT_TRUE(call("vpn_disconnect").ok);
  EXPECT_FALSE(fs::exists(journal_file()));
  const auto writes = fake_->writes(journal_file());
  ASSERT_FALSE(writes.empty());
  // The last text written still holds an entry. When the journal becomes empty the file is
  // removed, and no empty journal is written first.
  EXPECT_FALSE(parse_journal(writes.back())->empty());
}

TEST_F(CrashJournalSequence, ProxyModeJournalsTheUsersSettingBeforeTheSwitch) {
  start(/*with_adapter=*/false);
  fake_->script_proxy_setting(users_proxy());
  fake_->show_journal();
  ASSERT_TRUE(call("vpn_connect", {{"configJson", kConfig}}).ok);
  const Lines calls = fake_->take_calls();
  const std::string write = "write " + path_text(journal_file());
  const auto enable = position(calls, "proxy enable");
  ASSERT_LT(enable, calls.size());
  // Guards the slice below, which begins three calls before the switch; with fewer calls the
  // iterator would fall before the start of the list.
  ASSERT_GE(enable, 3u);
  // The three calls directly before the switch are fixed: the current setting is read, then the
  // journal is written twice. Nothing may come between the last write and the switch, or a crash
  // there would leave a change that the journal does not describe.
  EXPECT_EQ(Lines(calls.begin() + static_cast<long>(enable) - 3,
                  calls.begin() + static_cast<long>(enable)),
            (Lines{"proxy read", write, write}));
  const auto writes = fake_->writes(journal_file());
  ASSERT_GE(writes.size(), 2u);
  // The last write but one already holds the user's setting, so it is on disk before the journal
  // says that the proxy is switched.
  EXPECT_EQ(journal_at(writes.size() - 2).proxy_saved, users_proxy());
  const RunJournal now = *parse_journal(test::read_file(journal_file()));
  EXPECT_TRUE(now.proxy_enabled);
  EXPECT_EQ(now.proxy_saved, users_proxy());

  // Put back, then cleared: the file goes.
  ASSERT_TRUE(call("vpn_disconnect").ok);
  EXPECT_EQ(fake_->proxy_setting(), users_proxy());
  EXPECT_FALSE(fs::exists(journal_file()));
}

TEST_F(CrashJournalSequence, AStartRepairsTheJournalOfARunThatIsGone) {
  const fs::path folder = data_ / "journal";
  fs::create_directories(folder);
  // A run that is gone: its engine still runs, its adapter's id now belongs to another
  // program, a third child has ended.
  // A fourth child and a host route come from a journal that is not ours alone: a program
  // that is none of our components is left running, a route that is no address is not
  // deleted.
  const std::string xray = path_text(app_ / "resources" / "xray");
  const std::string tun2socks = path_text(app_ / "resources" / "tun2socks");
  RunJournal gone = full_journal();
  // Four outcomes: 1001 matches its noted start time and image and is ended. 1002 has the right
  // start time, 5002, but another image, so it is left alone. 1003 has no process any more. 1004
  // is refused for its program before anything is tried.
  gone.children = {{1001, 5001, xray, "/usr/bin/v2ray"},
                   {1002, 5002, tun2socks, tun2socks},
                   {1003, 5003, xray, xray},
                   {1004, 5004, "/usr/bin/gnome-shell", "/usr/bin/gnome-shell"}};
  gone.routes->push_back("*");
  gone.proxy_saved = users_proxy();
  test::write_file(folder / "77.json", journal_to_json(gone).dump());
  fake_->script_process({1001, 5001, "/usr/bin/v2ray"});
  fake_->script_process({1002, 5002, "/usr/bin/editor"});
  fake_->script_process({1004, 5004, "/usr/bin/gnome-shell"});
  // A run that is still going keeps its journal; a torn one is reported and removed.
  RunJournal alive;
  // This owner is still running with the same id and start time, so its journal must stay
  // untouched. The firewall entry makes a mistake visible: a repair of this journal would add a
  // second "firewall remove" to the calls.
  alive.owner_pid = 555;
  alive.owner_start_time = 9;
  alive.firewall = true;
  test::write_file(folder / "555.json", journal_to_json(alive).dump());
  fake_->script_process({555, 9, "/opt/tavrisol/tavrisol"});
  test::write_file(folder / "66.json", "{\"version\":1,\"own");
  // The crashed run's switch is still in place.
  fake_->script_proxy_setting(test::FakeSystem::our_proxy_setting());

  start(/*with_adapter=*/true);
  // The whole list is compared, so the order is fixed: children, the check of the rights, routes,
  // firewall, proxy. An end is attempted for 1002 and 1003 as well, and the check of id and image
  // decides there. Nothing is tried for 1004, and no deletion is run for "*".
  EXPECT_EQ(fake_->take_calls(),
            (Lines{"end 1001", "end 1002", "end 1003", "rights", "run route delete 203.0.113.5",
                   "run route delete 203.0.113.6", "run route delete 0.0.0.0 mask 128.0.0.0",
                   "run route delete 128.0.0.0 mask 128.0.0.0", "firewall remove", "proxy read",
                   "proxy restore", "folder " + path_text(data_ / "xray")}));
  EXPECT_EQ(fake_->proxy_setting(), users_proxy());
  EXPECT_EQ(fake_->processes(), (std::vector<std::int64_t>{555, 1002, 1004}));
  EXPECT_NE(start_progress_.find("[VPN] Crash journal " + quoted_path(folder / "66.json") +
                                 " unreadable (not valid JSON) \u2014 removed without repair\n"),
            std::string::npos)
      << start_progress_;
  // The expected text has no gap, so it also shows that 1003 is not mentioned: a child that had
  // already ended is neither a success nor a failure to report.
  EXPECT_NE(start_progress_.find(
                "[VPN] Repaired after an unclean exit: ended xray (pid 1001); tun2socks (pid "
                "1002) left alone: the id now belongs to another program; gnome-shell (pid 1004) "
                "left alone: not one of our components; host route \"*\" left alone: not an "
                "IPv4 address; routes removed; firewall rules removed; system proxy setting put "
                "back\n"),
            std::string::npos)
      << start_progress_;
  EXPECT_FALSE(fs::exists(folder / "77.json"));
  EXPECT_FALSE(fs::exists(folder / "66.json"));
  EXPECT_TRUE(fs::exists(folder / "555.json"));
}

// A run with the network rights crashed; the next start has none (the session's autostart
// is not elevated). What it cannot undo stays, is named on every start, and goes with the
// first start that has the rights.
TEST_F(CrashJournalSequence, WhatAStartCannotUndoIsKeptUntilOneCan) {
  const fs::path folder = data_ / "journal";
  fs::create_directories(folder);
  const std::string xray = path_text(app_ / "resources" / "xray");
  RunJournal gone = full_journal();
  gone.children = {{1001, 5001, xray, xray}};
  test::write_file(folder / "77.json", journal_to_json(gone).dump());
  fake_->script_process({1001, 5001, fs::path(xray)});
  fake_->script_proxy_setting(test::FakeSystem::our_proxy_setting());

  // Three different refusals: without the network rights no route deletion is even attempted,
  // while removing the firewall rules and ending the process are tried and fail.
  fake_->script_rights(unexpected(std::string("CAP_NET_ADMIN is not in effect")));
  fake_->script_firewall_remove_failure("Operation not permitted");
  fake_->script_end_failure(platform::os_error(EPERM));
  RunJournal kept = gone;
  kept.proxy_enabled = false;  // switched off: that needs no rights
  // The kept file is named after the owner's id and start time, 77 and 123456789012. That leaves
  // the name 77.json free for a later run that happens to get the same process id.
  const fs::path kept_file = folder / "77-123456789012.json";
  // The first pass reads 77.json and writes the kept file; the second finds only the kept file. It
  // has to come out with the same name, content and message, so repeated starts neither lose
  // entries nor pile up files.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    core_.reset();
    start(/*with_adapter=*/true);
    EXPECT_NE(start_progress_.find("[VPN] Not undone after an unclean exit: xray (pid 1001), "
                                   "routes, firewall rules \u2014 kept for a start with the "
                                   "rights to undo it\n"),
              std::string::npos)
        << start_progress_;
    EXPECT_NE(start_progress_.find("routes not removed: CAP_NET_ADMIN is not in effect; "
                                   "firewall rules not removed: Operation not permitted"),
              std::string::npos)
        << start_progress_;
    EXPECT_FALSE(fs::exists(folder / "77.json"));
    const auto left = parse_journal(test::read_file(kept_file));
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, kept);
    // Taking the calls also clears them, so each pass is checked by itself.
    for (const auto& line : fake_->take_calls()) {
      EXPECT_EQ(line.rfind("run route", 0), std::string::npos) << "no route deleted: " << line;
    }
  }
  EXPECT_NE(fake_->proxy_setting(), test::FakeSystem::our_proxy_setting()) << "switched off";

  // The rights are back.
  fake_->script_rights({});
  fake_->script_firewall_remove_failure(std::nullopt);
  fake_->script_end_failure(std::nullopt);
  core_.reset();
  start(/*with_adapter=*/true);
  // The proxy is missing from this report because the first start had already switched it off and
  // dropped that entry from the kept journal.
  EXPECT_NE(start_progress_.find("[VPN] Repaired after an unclean exit: ended xray (pid 1001); "
                                 "routes removed; firewall rules removed\n"),
            std::string::npos)
      << start_progress_;
  EXPECT_EQ(start_progress_.find("Not undone"), std::string::npos) << start_progress_;
  EXPECT_TRUE(fake_->processes().empty());
  EXPECT_FALSE(fs::exists(kept_file));
}

// Linux (no adapter program): the routes a run journalled before the helper set up
// full-system mode are left alone, with no route tool run for them; the rest is repaired.
TEST_F(CrashJournalSequence, WithoutAnAdapterProgramAJournalsRoutesAreLeftAlone) {
  // Has to be set before start(), which copies the names into the services.
  components_ = {"xray", std::nullopt, std::nullopt};
  const fs::path folder = data_ / "journal";
  fs::create_directories(folder);
  RunJournal gone = full_journal();
  gone.children.clear();
  test::write_file(folder / "77.json", journal_to_json(gone).dump());
  start(/*with_adapter=*/false);
  // The text stops before the line's end because the journal also has the proxy switched on, and
  // that part of the report is not what this test is about.
  EXPECT_NE(start_progress_.find("[VPN] Repaired after an unclean exit: routes left alone: no "
                                 "adapter here; firewall rules removed"),
            std::string::npos)
      << start_progress_;
  for (const auto& line : fake_->take_calls()) {
    EXPECT_EQ(line.rfind("run ", 0), std::string::npos) << "no route tool: " << line;
  }
  EXPECT_FALSE(fs::exists(folder / "77.json"));
}

#ifndef _WIN32
// Files in the journal folder that are no journal: none of them holds the start up or is
// followed elsewhere; each is reported and removed (a link itself, not its target).
TEST_F(CrashJournalSequence, AHostileFileInTheFolderNeitherHangsNorIsFollowed) {
  const fs::path folder = data_ / "journal";
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  // Opening a FIFO for reading blocks until something opens it for writing, and reading /dev/zero
  // never reaches an end. Either would hold up the start for good, so the kind of file has to be
  // known before its content is read.
  ASSERT_EQ(::mkfifo((folder / "10.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder / "11.json");
  // A valid journal whose owner is not running. If the link to it were followed, the repair would
  // remove the firewall rules, and that call is what the check further down looks for.
  RunJournal elsewhere;
  elsewhere.owner_pid = 12;
  elsewhere.firewall = true;
  test::write_file(outside / "12.json", journal_to_json(elsewhere).dump());
  fs::create_symlink(outside / "12.json", folder / "12.json");
  // One byte over the limit, 1048577 spaces, while the message names the limit itself, 1048576.
  test::write_file(folder / "13.json", std::string(kJournalSizeLimit + 1, ' '));

  start(/*with_adapter=*/true);
  for (const auto& [name, why] :
       std::vector<std::pair<std::string, std::string>>{{"10.json", "not a regular file"},
                                                        {"11.json", "a symbolic link"},
                                                        {"12.json", "a symbolic link"},
                                                        {"13.json", "larger than 1048576 bytes"}}) {
    EXPECT_NE(start_progress_.find("[VPN] Crash journal " + quoted_path(folder / name) +
                                   " unreadable (" + why + ") \u2014 removed without repair\n"),
              std::string::npos)
        << start_progress_;
    // symlink_status looks at the link itself. A plain exists() would follow it and report
    // /dev/zero or the outside journal, which are still there after the link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name))) << name;
  }
  EXPECT_TRUE(fs::exists(outside / "12.json"));
  for (const auto& line : fake_->take_calls()) EXPECT_NE(line, "firewall remove");

  // The folder itself a link: what lies in its target is neither read nor removed.
  core_.reset();
  fs::remove_all(folder);
  // Torn text that would be removed from an ordinary journal folder. Its survival, together with
  // that of the valid 12.json, shows that the linked folder was not worked through.
  test::write_file(outside / "66.json", "{\"version\":1,\"own");
  fs::create_directory_symlink(outside, folder);
  start(/*with_adapter=*/true);
  EXPECT_NE(start_progress_.find("[VPN] Crash journal folder " + quoted_path(folder) +
                                 " is reached through a link \u2014 left alone\n"),
            std::string::npos)
      << start_progress_;
  EXPECT_TRUE(fs::exists(outside / "66.json"));
  EXPECT_TRUE(fs::exists(outside / "12.json"));
}
#endif

// The tray's quit leaves the tunnel up and the journal behind: the next start finds it.
TEST_F(CrashJournalSequence, AJournalLeftByARunIsRepairedByTheNextStart) {
  start(/*with_adapter=*/true);
  ASSERT_TRUE(call("vpn_connect", {{"configJson", kConfig}, {"killSwitch", true}}).ok);
  ASSERT_TRUE(fs::exists(journal_file()));
  const RunJournal left = *parse_journal(test::read_file(journal_file()));
  ASSERT_EQ(left.children.size(), 2u);
  // That run is gone without its clean-up (here: its file is handed to a dead run's id)
  // and its children are still there.
  core_.reset();
  fs::remove(journal_file());
  const fs::path moved = data_ / "journal" / "99.json";
  // Only the owner changes, to an id with no process behind it. The children stay as the real
  // connect journalled them, so this repair works on a journal the core wrote and not on one made
  // up by the test.
  RunJournal orphaned = left;
  orphaned.owner_pid = 99;
  test::write_file(moved, journal_to_json(orphaned).dump());
  // A new fake starts without the processes and calls of the first run. The children are scripted
  // again with the ids and start times from the journal, because the repair ends only processes
  // that match both.
  fake_ = std::make_shared<test::FakeSystem>();
  for (const auto& child : left.children) {
    fake_->script_process({child.pid, child.start_time, fs::path(child.program)});
  }
  start(/*with_adapter=*/true);
  EXPECT_TRUE(fake_->processes().empty());
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_NE(start_progress_.find("[VPN] Repaired after an unclean exit: ended xray (pid " +
                                 std::to_string(left.children[0].pid) + "), tun2socks (pid " +
                                 std::to_string(left.children[1].pid) +
                                 "); routes removed; firewall rules removed\n"),
            std::string::npos)
      << start_progress_;
}

}  // namespace
}  // namespace tavrisol
